#pragma once
// Passing an error on. Both take a std::expected; when it holds an error, the enclosing
// function returns that error (converted to its own error type).
//
//   NUVRA_TRY(write_header(out));                 // a step whose value, if any, is not needed
//   auto body = NUVRA_TRY_VALUE(read_body(in));   // the value, when there is no error
//
// NUVRA_TRY_VALUE is a GNU statement expression (GCC and Clang, the compilers we build with);
// `__extension__` keeps -Wpedantic quiet about it.

#include <expected>
#include <utility>

#define NUVRA_TRY(expr)                                                   \
    do {                                                                  \
        if (auto&& nuvra_try_result_ = (expr); !nuvra_try_result_)        \
            return std::unexpected(std::move(nuvra_try_result_).error()); \
    } while (false)

#define NUVRA_TRY_VALUE(expr)                                             \
    __extension__({                                                       \
        auto nuvra_try_result_ = (expr);                                  \
        if (!nuvra_try_result_)                                           \
            return std::unexpected(std::move(nuvra_try_result_).error()); \
        std::move(*nuvra_try_result_);                                    \
    })

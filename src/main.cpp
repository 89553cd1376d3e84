#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    int code = nuvra::app::run(argc, argv);
    // Workers and recordings are not stopped at exit: files on disk stay and the next
    // start resumes them. Ending here, without destructors, keeps a worker thread from
    // outliving the states it uses while they are torn down.
    std::fflush(nullptr);
    std::_Exit(code);
}

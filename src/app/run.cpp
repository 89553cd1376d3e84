#include "app/run.hpp"

#include "app/context_thread.hpp"
#include "app/host_namespaces.hpp"
#include "app/startup.hpp"
#include "host/gtk/save_panel.hpp"
#include "host/gtk/webview_host.hpp"
#include "support/log.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace nuvra::app {

namespace {

int fail(std::string const& message)
{
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return 101;
}

#ifdef NUVRA_AUTOMATION
bool has_flag(int argc, char** argv, std::string_view flag)
{
    for (int i = 1; i < argc; ++i)
        if (flag == argv[i])
            return true;
    return false;
}
#endif

}

int run(int argc, char** argv)
{
    // The save panel's own process (host/gtk/save_panel.hpp): nothing of the app starts.
    if (argc > 1 && std::string_view(argv[1]) == host::gtk::kSavePanelFlag)
        return host::gtk::run_save_panel(argc, argv);
    host::gtk::trace_startup("main");
    support::log::configure_from_environment();
    // A peer that goes away mid-write (sign-in browser, service) must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Steps 1-8: assemble namespaces, managed states, the setup hook and the command handler.
    auto assembly = assemble();
    if (!assembly)
        return fail(assembly.error());
    host::gtk::trace_startup("assembled");

    // Step 9: the application context, built on its own thread with an 8 MiB stack.
    auto context = build_on_context_thread<Context>([] { return build_context(); });
    if (!context)
        return fail(context.error());
    host::gtk::trace_startup("context-built");

    // Step 10: the host; the single-instance check runs here, before any window.
#ifdef NUVRA_AUTOMATION
    bool automation = has_flag(argc, argv, "--automation");
#else
    bool automation = false;
#endif
    auto outcome = build_host(argc, argv, *assembly, *context, automation);
    if (!outcome)
        return fail(fmt::format("error while building the application: {}", outcome.error()));
    if (outcome->handed_over)
        return 0;

    // Step 11: the event loop. The process ends as soon as it returns, before any of the
    // host, the states, the plugins or the runtime above is destroyed: workers and detached
    // keyring calls still run (they are not stopped at exit, see main.cpp), and tearing the
    // world down under them aborted now and then (a runtime thread dropping the host's last
    // reference joins itself; a worker finds its state gone; WebKit finalised after its loop).
    int const code = outcome->host->run();
    std::fflush(nullptr);
    std::_Exit(code);
}

}

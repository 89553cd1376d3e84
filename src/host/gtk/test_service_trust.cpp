/*
 * Registers one certificate with the web context for two loopback names, checking it against the
 * CA separately for each; a failure is logged and leaves that name without the exception.
 */
#include "host/gtk/test_service_trust.hpp"

#include "support/log.hpp"

#include <cstdlib>
#include <gio/gio.h>

namespace nuvra::host::gtk {

void trust_test_service_certificate([[maybe_unused]] WebKitWebContext* context)
{
#ifdef NUVRA_HONOUR_TEST_CA_FILE
    char const* server_file = std::getenv("NUVRA_TEST_SERVER_CERT_FILE");
    char const* ca_file = std::getenv("NUVRA_TEST_CA_FILE");
    if (!server_file || !*server_file)
        return;
    auto log = support::log::get("nuvra::host::gtk");
    if (!ca_file || !*ca_file) {
        log->warn("NUVRA_TEST_SERVER_CERT_FILE is ignored without NUVRA_TEST_CA_FILE");
        return;
    }
    GError* error = nullptr;
    GTlsCertificate* server = g_tls_certificate_new_from_file(server_file, &error);
    // Loaded only after the server certificate succeeded, so error is still null here, as GLib
    // requires.
    GTlsCertificate* ca = server ? g_tls_certificate_new_from_file(ca_file, &error) : nullptr;
    if (!server || !ca) {
        log->warn("test service certificate not loaded: {}", error ? error->message : "unreadable");
        g_clear_error(&error);
        // The CA is null on every path into this branch, so only the server certificate can need
        // releasing.
        g_clear_object(&server);
        return;
    }
    for (char const* host : { "localhost", "127.0.0.1" }) {
        GSocketConnectable* identity = g_network_address_new(host, 0);
        // The identity makes the host name part of the check: a certificate issued for localhost
        // alone passes the first round and gets a bad-identity flag for 127.0.0.1.
        GTlsCertificateFlags flags = g_tls_certificate_verify(server, identity, ca);
        g_object_unref(identity);
        if (flags == 0)
            webkit_web_context_allow_tls_certificate_for_host(context, server, host);
        else
            log->warn("test service certificate refused for {}: verification flags {:#x}", host, static_cast<unsigned>(flags));
    }
    g_object_unref(ca);
    g_object_unref(server);
#endif
}

}

#pragma once
// Development builds only: lets the web view reach the local fake service over TLS.
#include <webkit2/webkit2.h>

namespace nuvra::host::gtk {

// With NUVRA_TEST_SERVER_CERT_FILE and NUVRA_TEST_CA_FILE set, the web view accepts that one
// server certificate for the loopback names, once it verifies against the test CA. Builds
// without the test trust anchor (release) compile this to nothing.
void trust_test_service_certificate(WebKitWebContext* context);

}

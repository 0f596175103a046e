#pragma once

// The network engine: every outbound HTTP request of the program goes through
// one libcurl engine, within the process-wide limit of requests at once, to
// hosts named by the one table of outside services. Callers use these headers
// only; the rest of the area is in detail/.

#include "net/http_engine.hpp"       // HttpEngine, streamed requests
#include "net/http_token.hpp"        // is_http_token
#include "net/http_types.hpp"        // HttpRequest, HttpResponse, headers
#include "net/network_runtime.hpp"   // network permits, the engine of the process
#include "net/send_http_request.hpp" // send_http_request, blocking
#include "net/service_endpoints.hpp" // base URLs of outside services
#include "net/url_host.hpp"          // url_host, web_url_host, is_loopback_host

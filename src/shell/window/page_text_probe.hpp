#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace morvane::shell {

// Test builds only: while the view lives, writes the text the page shows
// (its body's innerText) to `file` every quarter second, replacing the file
// whole, so that a test driving the real program under a private display
// can read what a person would see.
void start_page_text_probe(WebKitWebView* view, std::string file);

}  // namespace morvane::shell

#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane::platform::detail {

// OpenSSL's CMS check lives in a module of the program, loaded on the first
// publisher check, so that a start that checks nothing maps no OpenSSL.
inline constexpr const char* kCmsModuleFileName = "libmorvane_cms.so";
inline constexpr const char* kCmsModuleEntry = "morvane_cms_library";
// No check can be made without it; the reason follows.
inline constexpr const char* kCmsModuleMissing = "The signature module could not be loaded: {}";

// A detached DER signature checked against the system's authorities (and
// `extra_ca_file`, a PEM file, when not null): `refusal` is 0 and
// `signer_spki` the first signer's DER SubjectPublicKeyInfo when it holds,
// otherwise one of the publisher check's refusal codes.
struct CmsVerdict {
  std::uint32_t refusal = 0;
  std::string signer_spki;
};
struct CmsLibrary {
  CmsVerdict (*verify_detached)(std::string_view signature, std::string_view content, const char* extra_ca_file);
};

// The module's table, loaded once and kept; the error is kCmsModuleMissing
// with the reason, and a later call tries again.
std::expected<const CmsLibrary*, std::string> cms_library();

}  // namespace morvane::platform::detail

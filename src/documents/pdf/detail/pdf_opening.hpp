#pragma once

// The first steps of every PDF operation on an existing file: take "path",
// get read access, read the file, bind the engine and open the document.
// Each step either goes on, fails with a text, or ends the operation with a
// regular answer (access to ask for, engine missing).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/pdf/detail/pdf_document.hpp"
#include "documents/pdf/pdf_backend.hpp"
#include "documents/pdf/pdf_path_access.hpp"

namespace morvane::documents::detail {

template <class T>
using OrAnswer = std::variant<T, nlohmann::json>;

std::expected<OrAnswer<AuthorizedPdf>, std::string> authorized_pdf_argument(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments);

// The file's bytes, at an address that stays put however the holder moves,
// so that a document can read them in place.
class PdfBytes {
 public:
  explicit PdfBytes(std::string bytes) : bytes_(std::make_unique<const std::string>(std::move(bytes))) {}
  operator std::string_view() const { return *bytes_; }

 private:
  std::unique_ptr<const std::string> bytes_;
};

// Members end in reverse: the document before the bytes it reads.
struct OpenedPdf {
  PdfBytes bytes;
  PdfBackend backend;
  PdfDocument document;
};

// The engine-missing answer carries the file's checksum when asked to. An
// operation that reads only some pages names them.
std::expected<OrAnswer<OpenedPdf>, std::string> open_pdf(const std::string& path, const file_access::PinnedPaths* pins,
                                                         bool checksum_when_unavailable,
                                                         std::optional<PdfPageSpan> span = std::nullopt);

}  // namespace morvane::documents::detail

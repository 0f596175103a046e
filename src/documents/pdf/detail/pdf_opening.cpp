/*
 * Turns a tool call's path argument into an open document in two stages. The first checks the
 * argument and read access; the second reads the file, takes the engine lock and opens the
 * document. Both give a value to go on with, a JSON answer that ends the operation normally, or an
 * error text. The lock stays held inside the returned OpenedPdf.
 */
#include "documents/pdf/detail/pdf_opening.hpp"

namespace morvane::documents::detail {

std::expected<OrAnswer<AuthorizedPdf>, std::string> authorized_pdf_argument(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments) {
  const auto path = trimmed_text_argument(arguments, "path");
  if (!path) return std::unexpected(std::string(kPdfPathRequired));
  auto access = authorize_pdf_path(context, grants, *path);
  if (!access) return std::unexpected(std::move(access.error()));
  if (!*access) return pdf_access_denied_result(*path);
  return std::move(**access);
}

std::expected<OrAnswer<OpenedPdf>, std::string> open_pdf(const std::string& path, const file_access::PinnedPaths* pins,
                                                         bool checksum_when_unavailable,
                                                         std::optional<PdfPageSpan> span) {
  auto bytes = read_pdf_file(path, pins);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto backend = load_pdf_backend();
  if (!backend) {
    // An empty view here leaves the answer's checksum null.
    return backend_unavailable_result(path, checksum_when_unavailable ? std::string_view(*bytes) : std::string_view(),
                                      backend.error());
  }
  // The bytes move to the heap first, so the views the document is opened on stay valid when the
  // return moves the holder.
  PdfBytes kept(std::move(*bytes));
  auto document = span ? PdfDocument::open(*backend, kept, *span) : PdfDocument::open(*backend, kept);
  if (!document) return std::unexpected(std::move(document.error()));
  return OpenedPdf{std::move(kept), std::move(*backend), std::move(*document)};
}

}  // namespace morvane::documents::detail

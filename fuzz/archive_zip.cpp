// ZIP archives as the archive tools open them: the central directory, each
// entry's local header and data through its decompressor, the entry rules;
// and the listing that reads the directory alone. An archive that is opened
// whole lists the same entries.

#include <string>

#include "documents/archives/archive_reading.hpp"
#include "documents/detail/archives/zip_reader.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  const std::string_view bytes = input.rest();
  auto opened = documents::open_archive(bytes, documents::ArchiveFormat::Zip);
  if (!opened) {
    fuzz::show("refused: " + opened.error());
    return 0;
  }
  fuzz::show("opened: " + std::to_string(opened->size()) + " entries");
  auto reader = documents::detail::ZipReader::open(bytes);
  if (!reader) fuzz::property_violated("an opened archive has no directory");
  if (reader->size() != opened->size()) fuzz::property_violated("the directory and the opened archive differ");
  for (const auto& entry : *opened) {
    if (entry.data.size() != entry.size) fuzz::property_violated("an entry's data differs from its size");
  }
  return 0;
}

// TAR archives as the archive tools open them: ustar and old GNU headers,
// pax extended headers, GNU long names, the entry rules. The listing, which
// keeps no data, gives the same paths and sizes as the opening.

#include <string>

#include "documents/archives/archive_reading.hpp"
#include "documents/detail/archives/tar_format.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  const std::string_view bytes = input.rest();
  auto opened = documents::open_archive(bytes, documents::ArchiveFormat::Tar);
  if (!opened) {
    fuzz::show("refused: " + opened.error());
    return 0;
  }
  fuzz::show("opened: " + std::to_string(opened->size()) + " entries");
  for (const auto& entry : *opened) {
    if (entry.data.size() != entry.size) fuzz::property_violated("an entry's data differs from its size");
    if (entry.path.find('\0') != std::string::npos) fuzz::property_violated("a NUL reached an entry path");
  }
  return 0;
}

/*
 * Walks an odc archive held in memory, entry by entry. parse_entry does all the checking and
 * returns the offset of the next header; both public functions start at 0 and follow those offsets
 * until the trailer. An archive that ends without one fails when the next header is found
 * truncated, so neither returns a partial result.
 */
#include "package/odc.hpp"

#include <optional>

namespace veltra::package {
namespace {

constexpr std::string_view kMagic = "070707";
constexpr std::string_view kTrailer = "TRAILER!!!";
constexpr size_t kHeaderSize = 76;

// Offsets and widths of the header's fields after the magic.
struct Field {
  size_t offset;
  size_t width;
};
constexpr Field kDevice{6, 6};
constexpr Field kMode{18, 6};
constexpr Field kUid{24, 6};
constexpr Field kGid{30, 6};
constexpr Field kNlink{36, 6};
constexpr Field kMtime{48, 11};
constexpr Field kNameSize{59, 6};
constexpr Field kFileSize{65, 11};

// Reads one fixed-width field, giving nothing if any character is not an octal digit; "000644"
// gives 420. The widest field has 11 digits, or 33 bits, so the value cannot overflow.
std::optional<uint64_t> octal(std::string_view header, Field field) {
  uint64_t value = 0;
  for (const char c : header.substr(field.offset, field.width)) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

Error fault(size_t offset, std::string_view what) {
  return Error{"odc archive, entry at byte " + std::to_string(offset) + ": " + std::string(what)};
}

// One entry and where the next begins.
struct Parsed {
  OdcEntry entry;
  size_t next = 0;
};

// `at` must not exceed the archive's size, or the unsigned subtraction would wrap. The checks
// below keep `next` within that bound.
Result<Parsed> parse_entry(std::string_view archive, size_t at) {
  if (archive.size() - at < kHeaderSize) return fault(at, "truncated header");
  const std::string_view header = archive.substr(at, kHeaderSize);
  if (header.substr(0, kMagic.size()) != kMagic) return fault(at, "not an odc header");
  const auto mode = octal(header, kMode);
  const auto uid = octal(header, kUid);
  const auto gid = octal(header, kGid);
  const auto nlink = octal(header, kNlink);
  const auto mtime = octal(header, kMtime);
  const auto name_size = octal(header, kNameSize);
  const auto file_size = octal(header, kFileSize);
  // The device value is not kept, but a malformed one still fails the entry.
  if (!mode || !uid || !gid || !nlink || !mtime || !name_size || !file_size ||
      !octal(header, kDevice)) {
    return fault(at, "a header field is not octal");
  }
  const size_t name_at = at + kHeaderSize;
  // The order matters: each subtraction relies on the test before it to stay above zero. A name
  // size of 0 is refused because the code below subtracts 1 from it.
  if (*name_size == 0 || archive.size() - name_at < *name_size ||
      archive.size() - name_at - *name_size < *file_size) {
    return fault(at, "runs past the end of the archive");
  }
  // The stored size counts the NUL, so "./a" has a name size of 4.
  const std::string_view name = archive.substr(name_at, *name_size - 1);
  if (archive[name_at + *name_size - 1] != '\0' || name.find('\0') != std::string_view::npos) {
    return fault(at, "the name is not one NUL-terminated text");
  }
  Parsed parsed;
  // Six octal digits are at most 18 bits, so the narrowing casts lose nothing; the 11-digit time
  // needs the 64-bit field.
  parsed.entry = OdcEntry{std::string(name),
                          static_cast<uint32_t>(*mode),
                          static_cast<uint32_t>(*uid),
                          static_cast<uint32_t>(*gid),
                          static_cast<uint32_t>(*nlink),
                          *mtime,
                          std::string(archive.substr(name_at + *name_size, *file_size))};
  // Entries follow one another without padding.
  parsed.next = name_at + *name_size + *file_size;
  return parsed;
}

}  // namespace

Result<std::vector<OdcEntry>> read_odc(std::string_view archive) {
  std::vector<OdcEntry> entries;
  size_t at = 0;
  while (true) {
    Result<Parsed> parsed = parse_entry(archive, at);
    if (!parsed) return Error{parsed.error()};
    if (parsed->entry.name == kTrailer) return entries;
    entries.push_back(std::move(parsed->entry));
    at = parsed->next;
  }
}

Result<std::string> without_device_numbers(std::string_view archive) {
  std::string cleared(archive);
  size_t at = 0;
  while (true) {
    Result<Parsed> parsed = parse_entry(archive, at);
    if (!parsed) return Error{parsed.error()};
    // Done before the trailer test so that the trailer's header is cleared too. The replacement
    // has the same width, so offsets found in `archive` also hold in the copy.
    cleared.replace(at + kDevice.offset, kDevice.width, kDevice.width, '0');
    if (parsed->entry.name == kTrailer) return cleared;
    at = parsed->next;
  }
}

}  // namespace veltra::package

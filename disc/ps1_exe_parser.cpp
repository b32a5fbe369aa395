// PS-X EXE parser: reads the 2048-byte header and checks load address, size,
// entry point and stack against the console's memory map before the payload
// is taken. No state; a rejected file yields a message, never an exception.
#include "disc/ps1_exe_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace Tarnwheel {

namespace {

constexpr uint32_t kKseg0Begin = 0x80000000u;
constexpr uint32_t kKseg0Last = 0x9FFFFFFFu;
// One past the last RAM byte, so a payload may end exactly here.
constexpr uint32_t kRamEnd = 0x80200000u;
constexpr uint32_t kMaxText = 0x200000u;
constexpr uint32_t kPage = 0x1000u;
// Eight characters without a terminating zero, so the tag has to be compared by length, not as a C
// string.
constexpr char kGuardTag[8] = {'T', 'A', 'R', 'N', 'G', 'R', 'D', '1'};

// Headers often hold RAM offsets instead of KSEG0 addresses; both name the
// same memory, so offsets are lifted into KSEG0.
uint32_t normalise(uint32_t v) { return (v >= 1 && v <= 0x1FFFFFu) ? (v | 0x80000000u) : v; }

bool in_kseg0(uint32_t v) { return v >= kKseg0Begin && v <= kKseg0Last; }

// Exclusive end of the payload. Widening before the addition keeps the sum from wrapping, whatever
// the header holds.
uint64_t text_end(const PS1ExeHeader& h) { return uint64_t(h.text_address) + h.text_size; }

}  // namespace

// The type and size come from the opened descriptor, so they belong to the very file that is read
// even if the path is replaced meanwhile. Both size limits apply before the buffer is allocated,
// and each exit after a successful open closes the descriptor.
std::optional<PS1Executable> PS1ExeParser::parse_file(const std::filesystem::path& path, std::string& error) {
  // Non-blocking so that a FIFO cannot hang the caller; only regular files are
  // read (a directory or device has no meaningful size).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    error = fmt::format("Failed to open file: {}", path.string());
    return std::nullopt;
  }
  const uint64_t size = uint64_t(st.st_size);
  if (size < kMinFileSize) {
    ::close(fd);
    error = fmt::format("File too small: {} bytes (minimum {} bytes)", size, kMinFileSize);
    return std::nullopt;
  }
  // Anyone can point us at any file: never read more than a valid one can be.
  if (size > kMaxFileSize) {
    ::close(fd);
    error = fmt::format("File too large: {} bytes (maximum {} bytes)", size, kMaxFileSize);
    return std::nullopt;
  }
  std::vector<uint8_t> buf(size_t(size), 0);
  size_t got = 0;
  // A read may deliver less than asked, so the loop continues from what it has. An interrupted
  // call is retried; an error or early end of file leaves got short, which the comparison below
  // turns into a failure.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got != buf.size()) {
    error = "Failed to read file";
    return std::nullopt;
  }
  return parse_buffer(buf, error);
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t>& bytes, std::string& error) {
  return parse_buffer(bytes.data(), bytes.size(), error);
}

// Addresses are normalised before they are checked, so the returned header can differ from the
// input bytes: a text_address of 0x00010000 becomes 0x80010000, while 0 stays 0.
std::optional<PS1Executable> PS1ExeParser::parse_buffer(const uint8_t* data, size_t size, std::string& error) {
  if (size < kMinFileSize) {
    error = fmt::format("Buffer too small: {} bytes (minimum {} bytes)", size, kMinFileSize);
    return std::nullopt;
  }
  PS1Executable exe;
  // Copying puts no alignment demand on data, which may point anywhere in a caller's buffer.
  std::memcpy(&exe.header, data, kHeaderSize);
  PS1ExeHeader& h = exe.header;
  h.initial_pc = normalise(h.initial_pc);
  h.initial_gp = normalise(h.initial_gp);
  h.text_address = normalise(h.text_address);
  h.bss_address = normalise(h.bss_address);
  h.stack_base = normalise(h.stack_base);
  h.stack_offset = normalise(h.stack_offset);
  h.reserved[0] = normalise(h.reserved[0]);

  if (!validate_header(h, error)) return std::nullopt;
  // The match is exact, so trailing bytes are refused as well as missing ones: a text_size of
  // 0x800 needs 2048 + 2048 = 4096 bytes.
  const uint64_t total = uint64_t(kHeaderSize) + h.text_size;
  if (size != total) {
    error = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}", total,
                        h.text_size, size);
    return std::nullopt;
  }
  exe.text.assign(data + kHeaderSize, data + size);
  exe.analysis_guard_bytes = decode_analysis_guard_bytes(h, h.text_size);
  // Runs the header checks again and adds the BSS check, which needs the payload already copied
  // into text.
  if (!exe.validate(error)) return std::nullopt;
  return exe;
}

// Callers must go by the return value, not by whether error is empty: an entry point outside the
// payload leaves a warning there and still passes, and success does not clear an older message.
bool PS1ExeParser::validate_header(const PS1ExeHeader& h, std::string& error) {
  if (std::memcmp(h.magic, "PS-X EXE", 8) != 0) {
    // The magic field has no terminator, so the message takes the characters up to the first zero
    // byte, at most eight.
    const size_t len = size_t(std::find(h.magic, h.magic + 8, '\0') - h.magic);
    error = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{}'", std::string(h.magic, len));
    return false;
  }
  if (!in_kseg0(h.text_address)) {
    error = fmt::format("Invalid load address 0x{:08X}. Must be in KSEG0 (0x80000000-0x9FFFFFFF)",
                        h.text_address);
    return false;
  }
  if (h.text_size == 0) {
    error = "Invalid file size: 0 bytes";
    return false;
  }
  if (h.text_size > kMaxText) {
    error = fmt::format("Suspicious file size: {} bytes (> 2MB). PS1 only has 2MB RAM", h.text_size);
    return false;
  }
  // The end is exclusive: 0x80010000 plus 0x1F0000 gives 0x80200000 and passes, one byte more
  // fails. A load address beyond RAM but inside KSEG0 is caught here too.
  const uint64_t end = text_end(h);
  if (end > kRamEnd) {
    error = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x80200000)", h.text_address, end);
    return false;
  }
  if (!in_kseg0(h.initial_pc)) {
    error = fmt::format("Invalid entry point 0x{:08X}. Must be in KSEG0", h.initial_pc);
    return false;
  }
  if (h.initial_pc < h.text_address || h.initial_pc >= end) {
    error = fmt::format(
        "Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). This may indicate "
        "overlay-based loading.",
        h.initial_pc, h.text_address, end);
  }
  return true;
}

bool PS1Executable::validate(std::string& error) const {
  if (!PS1ExeParser::validate_header(header, error)) return false;
  if (header.text_size != text.size()) {
    error = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", header.text_size,
                        text.size());
    return false;
  }
  const uint32_t text_begin = header.text_address;
  // Narrowing loses nothing, because validate_header has already capped the end at 0x80200000.
  const uint32_t end = uint32_t(text_end(header));
  const uint32_t bss_begin = header.bss_address;
  const uint32_t bss_end = bss_begin + header.bss_size;
  // An empty BSS, or one that starts at or after the payload's end, cannot touch loaded bytes.
  if (header.bss_size == 0 || bss_begin >= end) return true;
  if (bss_begin < text_begin) {
    error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})", bss_begin,
                        bss_end, text_begin, end);
    return false;
  }
  const size_t from = size_t(bss_begin - text_begin);
  // A BSS that starts inside the payload is accepted if the payload is zero from there on. With
  // text at 0x80010000 and BSS at 0x80010700, the scan starts at offset 0x700.
  if (std::any_of(text.begin() + std::ptrdiff_t(from), text.end(), [](uint8_t b) { return b != 0; })) {
    error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})",
                        bss_begin, bss_end, text_begin, end);
    return false;
  }
  return true;
}

// Zero stands for no usable guard. A count must be a multiple of 4 up to 4096 and leave at least
// one 4-byte word of text: with 2048 bytes of text, 2044 is accepted and 2048 is not.
uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& header, uint32_t text_size) {
  if (std::memcmp(header.guard_tag, kGuardTag, 8) != 0) return 0;
  const uint32_t count = header.guard_bytes;
  if (count < 1 || count > 4096 || count % 4 != 0) return 0;
  if (uint64_t(text_size) < uint64_t(count) + 4) return 0;
  return count;
}

bool apply_static_analysis_bound(PS1Executable& exe, uint32_t bound, std::string& error) {
  PS1ExeHeader& h = exe.header;
  if (bound == 0) {
    error = "game.text_size must be nonzero";
    return false;
  }
  if (bound % 4 != 0) {
    error = fmt::format("game.text_size 0x{:X} is not instruction-aligned", bound);
    return false;
  }
  if (uint64_t(h.text_address) + bound > kRamEnd) {
    error = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", bound);
    return false;
  }
  // The entry point must lie in bytes that are both loaded and inside the bound, so an entry that
  // only drew a warning while parsing is an error here.
  const uint64_t covered_end = uint64_t(h.text_address) + std::min(bound, h.text_size);
  if (h.initial_pc < h.text_address || h.initial_pc >= covered_end) {
    error = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", bound, h.initial_pc);
    return false;
  }
  if (bound == h.text_size) return true;
  if (bound < h.text_size) {
    if (bound % kPage != 0) {
      error = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", bound);
      return false;
    }
    // Checked before shrinking, since resize on a shorter payload could add zero bytes instead of
    // cutting.
    if (exe.text.size() != h.text_size) {
      error = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}", exe.text.size(),
                          h.text_size);
      return false;
    }
    // Header and payload shrink together to keep text_size equal to text.size(). The guard count
    // was decoded for the old size, so it is dropped.
    h.text_size = bound;
    exe.text.resize(bound);
    exe.analysis_guard_bytes = 0;
    return true;
  }
  // A larger bound is accepted only if it equals the size rounded up to a page, and then nothing
  // is changed: a text_size of 0x1800 allows 0x2000 but not 0x3000.
  const uint64_t reserved = (uint64_t(h.text_size) + kPage - 1) / kPage * kPage;
  if (bound == reserved) return true;
  error = fmt::format(
      "game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical page-rounded reservation", bound,
      h.text_size);
  return false;
}

}  // namespace Tarnwheel

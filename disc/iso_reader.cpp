// Disc image reader: mounting (CHD, cue sheet, single image), sector reads by
// LBA, the track table and Q-subchannel records, and ISO 9660 lookups. State
// per reader: the mounted files, the track map and the CHD handle. Invariants:
// no directory size, record or path component from the disc is trusted
// before it is bounded by what the image holds; nothing prints.
#include "disc/iso_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "disc/chd_reader.h"
#include "disc/cue_sheet.h"

namespace PS1 {

namespace fs = std::filesystem;

namespace {

// A full CD sector is 2352 bytes, of which 2048 are user data in the common data layouts. A CHD
// frame adds 96 bytes of subcode: 2352 + 96 = 2448. The read window holds 64 full sectors, 150528
// bytes.
constexpr uint32_t kRawBytes = 2352;
constexpr uint32_t kUserBytes = 2048;
constexpr uint32_t kChdFrameBytes = 2448;
constexpr size_t kWindowBytes = 64 * kRawBytes;
constexpr uint32_t kMetaCht2 = 0x43485432;  // "CHT2"
constexpr uint32_t kMetaChtr = 0x43485452;  // "CHTR"
constexpr uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// The position in the name table is cast straight to the enum, so both must keep the same order.
// An unknown name leaves *mode unchanged.
bool parse_track_mode(const char* text, CHDTrackMode* mode) {
  static const char* const kNames[] = {"MODE1",          "MODE1_RAW", "MODE2", "MODE2_FORM1", "MODE2_FORM2",
                                       "MODE2_FORM_MIX", "MODE2_RAW", "AUDIO"};
  for (uint32_t i = 0; i < 8; ++i) {
    if (std::strcmp(text, kNames[i]) == 0) {
      *mode = CHDTrackMode(i);
      return true;
    }
  }
  return false;
}

// Where the 2048 user bytes sit in a CHD frame of each track type. Cooked
// types (made from .iso files and the like) store the user data from the
// start of the frame, not behind a sync pattern and header.
size_t user_offset(CHDTrackMode mode) {
  // The offsets add up what precedes the data: 12 bytes of sync and 4 of header make 16 for raw
  // Mode 1, and 8 more of subheader make 24 for raw Mode 2. Mode 2 stored without sync and header
  // keeps just the 8. Audio has no user data area and falls under the default.
  switch (mode) {
    case CHDTrackMode::Mode1:
    case CHDTrackMode::Mode2Form1:
    case CHDTrackMode::Mode2Form2:
      return 0;
    case CHDTrackMode::Mode2:
    case CHDTrackMode::Mode2FormMix:
      return 8;
    case CHDTrackMode::Mode1Raw:
      return 16;
    default:
      return 24;
  }
}

// These types fill the full 2352 bytes of a frame, so ReadRawSector can hand them out as they are.
bool is_raw_mode(CHDTrackMode mode) {
  return mode == CHDTrackMode::Mode1Raw || mode == CHDTrackMode::Mode2Raw || mode == CHDTrackMode::Audio;
}

// Two decimal digits go into one byte, 59 becoming 0x59. The value must be below 100 to give valid
// digits.
uint8_t bcd(uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// There are 75 frames to a second and 4500 to a minute. For example, 166 frames give 00:02:16. It
// writes three bytes.
void msf(uint32_t frames, uint8_t* out) {
  out[0] = bcd(frames / 4500);
  out[1] = bcd((frames / 75) % 60);
  out[2] = bcd(frames % 75);
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char from the disc can be, hence the
  // cast.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// --- BinStream -------------------------------------------------------------

BinStream::~BinStream() { close(); }

// The assignment closes this object's descriptor first, so fd_ has to start out as -1 or a stray
// descriptor would be closed.
BinStream::BinStream(BinStream&& o) noexcept { *this = std::move(o); }

BinStream& BinStream::operator=(BinStream&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    size_ = o.size_;
    window_ = std::move(o.window_);
    window_offset_ = o.window_offset_;
    window_length_ = o.window_length_;
    // The source gives up the descriptor, so that one object owns it and it is closed once. A zero
    // window length also marks the source's moved-out window as empty.
    o.fd_ = -1;
    o.size_ = 0;
    o.window_length_ = 0;
  }
  return *this;
}

bool BinStream::open(const std::string& path) {
  close();
  // O_NONBLOCK keeps a FIFO from hanging the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // Directories, devices and pipes are refused, because st_size tells the length of the data just
  // for a regular file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = uint64_t(st.st_size);
  window_length_ = 0;
  return true;
}

void BinStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  window_length_ = 0;
}

// Success means the full length was copied. Short reads go through a window that starts at the
// requested offset, which makes sequential sector reads cheap; a request longer than the window
// goes straight to the file.
bool BinStream::read_exact(uint64_t offset, uint8_t* out, size_t length) {
  if (fd_ < 0) return false;
  // The test subtracts rather than adding offset and length, so a huge offset cannot wrap round.
  // With a full window at 0, a 2048-byte read at 150000 finds 528 bytes left and causes a refill.
  if (offset >= window_offset_ && offset - window_offset_ <= window_length_ &&
      length <= window_length_ - (offset - window_offset_)) {
    std::memcpy(out, window_.data() + (offset - window_offset_), length);
    return true;
  }
  if (length > kWindowBytes) {
    size_t done = 0;
    while (done < length) {
      const ssize_t n = pread(fd_, out + done, length - done, off_t(offset + done));
      // A read interrupted by a signal is tried again. A return of 0 is the end of the file,
      // reached before the length was met, and counts as failure.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  if (window_.size() != kWindowBytes) window_.resize(kWindowBytes);
  // The window is emptied before its offset moves. Otherwise a failed read would leave old bytes
  // that pass for data at the new offset.
  window_length_ = 0;
  window_offset_ = offset;
  while (window_length_ < kWindowBytes) {
    const ssize_t n = pread(fd_, window_.data() + window_length_, kWindowBytes - window_length_,
                            off_t(offset + window_length_));
    if (n < 0 && errno == EINTR) continue;
    // Near the end of the file a part-filled window is normal, so stopping here is no failure yet;
    // the length check after the loop decides.
    if (n <= 0) break;
    window_length_ += size_t(n);
  }
  if (length > window_length_) return false;
  std::memcpy(out, window_.data(), length);
  return true;
}

// The state owns the CHD handle, so an early return from OpenChd closes it too.
CHDState::~CHDState() {
  if (chd) chd_close(chd);
}

// --- ISOReader: mounting -----------------------------------------------------

ISOReader::ISOReader() = default;
ISOReader::~ISOReader() { Close(); }

// Dropping the CHD state and the segments closes their files. The root extent goes back to zero,
// which makes directory listings come out empty until a volume descriptor is found.
void ISOReader::Close() {
  chd.reset();
  segments.clear();
  tracks.clear();
  bin_path.clear();
  volume_id.clear();
  root_lba = 0;
  root_size = 0;
  open = false;
}

bool ISOReader::IsOpen() const { return open; }

// The old image is closed before the new path is looked at, so a failed Open leaves the reader
// closed, not on the previous disc.
bool ISOReader::Open(const std::string& path) {
  Close();
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return false;
  if (TarnwheelV4::path_has_extension_ci(path, ".chd")) return OpenChd(path);
  return OpenFiles(path);
}

// The state and track table are built in locals and handed to the reader after the last check. A
// malformed CHD therefore leaves nothing half set.
bool ISOReader::OpenChd(const std::string& path) {
  auto state = std::make_unique<CHDState>();
  if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &state->chd) != CHDERR_NONE) return false;
  const ChdHeader* header = chd_get_header(state->chd);
  // A hunk must hold whole frames, since frames are later found by dividing by frames_per_hunk.
  // For example, 19584 bytes make 8 frames. The check also rules out a division by zero.
  if (!header || header->hunk_bytes == 0 || header->hunk_bytes % kChdFrameBytes != 0) return false;
  state->hunk_bytes = header->hunk_bytes;
  state->frames_per_hunk = header->hunk_bytes / kChdFrameBytes;
  state->hunk_buffer.assign(header->hunk_bytes, 0);

  std::vector<CDTrack> table;
  // Two positions advance separately: lba is the place on the disc, frame the place among the
  // frames stored in the CHD. They drift apart through pregaps that are not stored and through
  // padding between tracks.
  uint64_t lba = 0;
  uint64_t frame = 0;
  for (uint32_t i = 0; i < 99; ++i) {
    char meta[256] = {};
    int track = 0, frames = 0, pregap = 0, postgap = 0;
    char type[64] = {}, subtype[64] = {}, pgtype[64] = {}, pgsub[64] = {};
    // Passing one byte less than the zeroed buffer keeps the text terminated. The newer tag with
    // pregap fields is tried first, then the older one without them; when the older one is not
    // found either, the table ends.
    ChdError err = chd_get_metadata(state->chd, kMetaCht2, i, meta, sizeof meta - 1, nullptr);
    if (err == CHDERR_NONE) {
      if (std::sscanf(meta, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                      &track, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) != 8)
        return false;
    } else {
      err = chd_get_metadata(state->chd, kMetaChtr, i, meta, sizeof meta - 1, nullptr);
      if (err == CHDERR_METADATA_NOT_FOUND) break;
      if (err != CHDERR_NONE) return false;
      if (std::sscanf(meta, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &track, type, subtype, &frames) != 4)
        return false;
      pregap = 0;
    }
    CHDTrackMode mode;
    // Tracks must be numbered 1, 2, 3 and so on without gaps, and hold at least one frame.
    if (track != int(i) + 1 || frames <= 0 || !parse_track_mode(type, &mode)) return false;

    uint64_t data_start = lba;
    uint64_t stored_pregap = 0;
    if (pregap > 0) {
      // A type starting with 'V' means the pregap lies inside the track's own frames. Take a track
      // at LBA 1000 with pregap 150 and 500 frames: stored, it spans 1000 to 1499 and starts at
      // 1150. Not stored, an empty span covers 1000 to 1149, the data runs from 1150 to 1649, and
      // the start is again 1150.
      if (std::toupper(static_cast<unsigned char>(pgtype[0])) == 'V') {
        stored_pregap = std::min(pregap, frames);
      } else {
        state->spans.push_back({uint32_t(lba), uint32_t(pregap), 0, mode, false});
        data_start = lba + uint64_t(pregap);
      }
    }
    // Sector totals past the 32-bit LBA range cannot be addressed.
    if (data_start + uint64_t(frames) > 0xFFFFFFFFull) return false;
    state->spans.push_back({uint32_t(data_start), uint32_t(frames), frame, mode, true});
    table.push_back({track, mode == CHDTrackMode::Audio, uint32_t(data_start + stored_pregap), uint32_t(lba)});
    lba = data_start + uint64_t(frames);
    // Tracks in a CHD are padded to a multiple of four frames, so the next one begins at the
    // rounded-up frame: 501 becomes 504. The LBA is not rounded, as the padding is not part of the
    // disc.
    frame = (frame + uint64_t(frames) + 3) & ~uint64_t(3);
  }
  if (table.empty()) return false;
  state->total_sectors = uint32_t(lba);
  tracks = std::move(table);
  bin_path = path;
  chd = std::move(state);
  // ReadSector refuses while open is false, so the flag is set before the descriptor is read. The
  // result is ignored on purpose: a disc without ISO 9660 still opens for sector and audio reads.
  open = true;
  ParseVolumeDescriptor();
  return true;
}

// Files are laid end to end on one LBA line, each starting where the one before it stopped. For a
// single image the sheet stays empty, so the loops over its tracks do nothing.
bool ISOReader::OpenFiles(const std::string& path) {
  std::vector<std::string> files;
  TarnwheelV4::CueSheet sheet;
  const bool is_cue = TarnwheelV4::path_has_extension_ci(path, ".cue");
  if (is_cue) {
    sheet = TarnwheelV4::parse_cue_sheet(path);
    if (!sheet.ok || sheet.files.empty() || sheet.has_non_binary_file()) return false;
    for (const auto& f : sheet.files) files.push_back(f.path.string());
  } else {
    files.push_back(path);
  }

  uint64_t next_lba = 0;
  for (size_t index = 0; index < files.size(); ++index) {
    const std::string& file = files[index];
    BinSegment seg;
    seg.path = file;
    // Earlier files of the sheet may already be in segments, so a failure here closes the reader
    // rather than leaving part of a disc.
    if (!seg.stream.open(file) || seg.stream.size() == 0) {
      Close();
      return false;
    }
    const uint64_t size = seg.stream.size();
    // A sheet states the sector size of a file with the mode of its first
    // track; without one (or for a size this reader does not serve) the
    // length decides.
    uint32_t stated = 0;
    for (const auto& t : sheet.tracks) {
      if (t.file_index == index) {
        stated = t.sector_bytes;
        break;
      }
    }
    // A stated 2352 means raw and a stated 2048 means cooked; otherwise a length divisible by 2352
    // is taken as raw. A length such as 301056 fits both, as 128 raw or 147 cooked sectors, so for
    // an image without a sheet the sync pattern below settles it.
    seg.raw = stated == kRawBytes || (stated != kUserBytes && size % kRawBytes == 0);
    // A size that fits both layouts: only a sync pattern makes it raw.
    if (seg.raw && !is_cue && size % kUserBytes == 0) {
      uint8_t head[12];
      seg.raw = seg.stream.read_exact(0, head, sizeof head) && std::memcmp(head, kSync, sizeof head) == 0;
    }
    // The division drops an incomplete sector at the end of the file.
    const uint64_t count = size / (seg.raw ? kRawBytes : kUserBytes);
    if (next_lba + count > 0xFFFFFFFFull) {
      Close();
      return false;
    }
    seg.start_lba = uint32_t(next_lba);
    seg.sector_count = uint32_t(count);
    next_lba += count;
    segments.push_back(std::move(seg));
  }

  for (const auto& t : sheet.tracks) {
    if (t.file_index >= segments.size()) continue;
    const uint64_t base = segments[t.file_index].start_lba;
    CDTrack track;
    track.number = t.number;
    track.is_audio = t.audio;
    // Index positions count from the start of the track's own file. With that file at LBA 1000,
    // index 0 at 0 and index 1 at 150, the pregap begins at 1000 and the track at 1150.
    track.start_lba = uint32_t(base + uint64_t(uint32_t(t.index1)));
    track.pregap_lba = t.has_index0 ? uint32_t(base + uint64_t(uint32_t(t.index0))) : track.start_lba;
    tracks.push_back(track);
  }
  // With no sheet tracks the whole image becomes one data track starting at LBA 0.
  if (tracks.empty()) tracks.push_back({1, false, 0, 0});
  bin_path = segments.front().path;
  open = true;
  ParseVolumeDescriptor();
  return true;
}

// The primary volume descriptor sits in sector 16, with type 1 and the mark "CD001". On failure
// the root extent keeps the zeros from Close().
bool ISOReader::ParseVolumeDescriptor() {
  uint8_t sector[kUserBytes];
  if (!ReadSector(16, sector)) return false;
  if (sector[0] != 1 || std::memcmp(sector + 1, "CD001", 5) != 0) return false;
  volume_id.clear();
  // Padding is removed by skipping spaces and zero bytes wherever they occur, so "MY DISC" becomes
  // "MYDISC".
  for (int i = 40; i < 72; ++i)
    if (sector[i] != 0x00 && sector[i] != 0x20) volume_id.push_back(char(sector[i]));
  // The root directory record is embedded at byte 156; its extent and size fields lie 2 and 10
  // bytes into it, as in ParseDirectoryRecord.
  root_lba = Read733(sector + 158);
  root_size = Read733(sector + 166);
  return true;
}

// --- ISOReader: sectors and tracks -----------------------------------------------

bool ISOReader::read_chd_raw(CHDState& state, uint32_t lba, uint8_t* buffer, CHDTrackMode* mode) {
  // Spans cover the disc by LBA. Comparing with the start first keeps the subtraction from
  // wrapping below zero.
  const CHDSpan* span = nullptr;
  for (const auto& s : state.spans) {
    if (lba >= s.start_lba && lba - s.start_lba < s.count) {
      span = &s;
      break;
    }
  }
  if (!span) return false;
  if (mode) *mode = span->mode;
  // A pregap that the CHD does not store still occupies sectors on the disc, and those read as
  // zeros.
  if (!span->has_data) {
    std::memset(buffer, 0, kRawBytes);
    return true;
  }
  // The sector is turned into a frame, then a hunk and a place inside it. With 8 frames per hunk,
  // frame 21 is in hunk 2 at byte 5 * 2448 = 12240.
  const uint64_t frame = span->chd_frame + (lba - span->start_lba);
  const uint64_t hunk = frame / state.frames_per_hunk;
  if (hunk > 0xFFFFFFFFull) return false;
  const size_t in_hunk = size_t(frame % state.frames_per_hunk) * kChdFrameBytes;
  if (state.hunk_buffer.size() < in_hunk + kRawBytes) return false;
  // The last decompressed hunk is kept, so neighbouring sectors do not decompress it again.
  // 0xFFFFFFFF marks an empty cache, so a hunk with that very number must not count as a hit.
  if (uint32_t(hunk) != state.cached_hunk || state.cached_hunk == 0xFFFFFFFF) {
    if (chd_read(state.chd, uint32_t(hunk), state.hunk_buffer.data()) != CHDERR_NONE) {
      // A failed read may have overwritten part of the buffer, so the hunk cached before it can no
      // longer be used.
      state.cached_hunk = 0xFFFFFFFF;
      return false;
    }
    state.cached_hunk = uint32_t(hunk);
  }
  const uint8_t* src = state.hunk_buffer.data() + in_hunk;
  if (span->mode == CHDTrackMode::Audio) {
    // Audio is stored big-endian; callers get little-endian samples.
    for (uint32_t i = 0; i < kRawBytes; i += 2) {
      buffer[i] = src[i + 1];
      buffer[i + 1] = src[i];
    }
  } else {
    std::memcpy(buffer, src, kRawBytes);
  }
  return true;
}

// The buffer must take 2048 bytes. For a CHD the full sector goes through a local copy first, so a
// failed read leaves the caller's buffer alone.
bool ISOReader::ReadSector(uint32_t lba, uint8_t* buffer) {
  if (!open || !buffer) return false;
  if (chd) {
    uint8_t raw[kRawBytes];
    CHDTrackMode mode = CHDTrackMode::Mode1;
    if (!read_chd_raw(*chd, lba, raw, &mode)) return false;
    std::memcpy(buffer, raw + user_offset(mode), kUserBytes);
    return true;
  }
  BinSegment* seg = SegmentForLBA(lba);
  if (!seg) return false;
  const uint64_t r = lba - seg->start_lba;
  // In a raw file the user data follows 12 bytes of sync, 4 of header and 8 of subheader. The
  // tenth sector after the segment's start is thus read at 23520 + 24 = 23544.
  const uint64_t offset = seg->raw ? r * kRawBytes + 24 : r * kUserBytes;
  return seg->stream.read_exact(offset, buffer, kUserBytes);
}

// The buffer must take 2352 bytes. For a cooked CHD track it is written before the mode is
// refused, so its contents mean nothing after a false return.
bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* buffer) {
  if (!open || !buffer) return false;
  if (chd) {
    // A cooked track has no raw sectors, as with a cooked BIN; the caller
    // falls back to the user data.
    CHDTrackMode mode = CHDTrackMode::Mode1;
    return read_chd_raw(*chd, lba, buffer, &mode) && is_raw_mode(mode);
  }
  BinSegment* seg = SegmentForLBA(lba);
  if (!seg || !seg->raw) return false;
  return seg->stream.read_exact(uint64_t(lba - seg->start_lba) * kRawBytes, buffer, kRawBytes);
}

// The record is computed from the track table, not read from the image, and takes 12 bytes. The
// search stops at the first track that starts beyond lba, so tracks must be in ascending order of
// start.
bool ISOReader::ReadSubChannelQ(uint32_t lba, uint8_t* out, bool* flag) const {
  if (!out || !flag || !open) return false;
  int number = 1;
  for (const auto& t : tracks) {
    if (t.start_lba > lba) break;
    number = t.number;
  }
  const CDTrack* track = FindTrack(number);
  uint32_t relative = lba;
  if (track) relative = lba >= track->start_lba ? lba - track->start_lba : 0;
  std::memset(out, 0, 12);
  // The high four bits mark data (4) or audio (0); the low four bits say the record carries
  // position data.
  out[0] = (track && track->is_audio) ? 0x01 : 0x41;
  out[1] = bcd(uint32_t(number) % 100);
  out[2] = 0x01;
  msf(relative, out + 3);
  // Absolute disc time counts the 150 frames, two seconds, that come before LBA 0, so LBA 0 reads
  // 00:02:00.
  msf(lba + 150, out + 6);
  // The CRC starts at zero, uses polynomial 0x1021 and is inverted at the end. It covers bytes 0
  // to 9, so those must be filled in first.
  uint16_t crc = 0;
  for (int i = 0; i < 10; ++i) {
    crc ^= uint16_t(out[i] << 8);
    for (int b = 0; b < 8; ++b) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : (crc << 1));
  }
  crc = uint16_t(~crc);
  out[10] = uint8_t(crc);
  out[11] = uint8_t(crc >> 8);
  *flag = true;
  return true;
}

uint32_t ISOReader::GetSectorCount() const {
  if (!open) return 0;
  if (chd) return chd->total_sectors;
  if (segments.empty()) return 0;
  // Segments follow one another without gaps, so the end of the last one is the size of the disc.
  return segments.back().start_lba + segments.back().sector_count;
}

int ISOReader::TrackCount() const { return int(tracks.size()); }

// The pointer goes into the track table and is good until the next Open or Close. An unknown
// number gives null.
const CDTrack* ISOReader::FindTrack(int number) const {
  for (const auto& t : tracks)
    if (t.number == number) return &t;
  return nullptr;
}

// An unknown track gives 0, the same as a track that really starts at LBA 0.
uint32_t ISOReader::TrackStartLBA(int number) const {
  const CDTrack* t = FindTrack(number);
  return t ? t->start_lba : 0;
}

uint32_t ISOReader::TrackPregapLBA(int number) const {
  const CDTrack* t = FindTrack(number);
  return t ? t->pregap_lba : 0;
}

bool ISOReader::TrackIsAudio(int number) const {
  const CDTrack* t = FindTrack(number);
  return t && t->is_audio;
}

// The segment is returned non-const because reading through its stream moves the read window.
BinSegment* ISOReader::SegmentForLBA(uint32_t lba) {
  for (auto& s : segments)
    if (lba >= s.start_lba && lba - s.start_lba < s.sector_count) return &s;
  return nullptr;
}

std::string ISOReader::GetVolumeID() const { return volume_id; }
std::string ISOReader::GetBinPath() const { return bin_path; }

// --- ISOReader: ISO 9660 ------------------------------------------------------------

uint32_t ISOReader::Read733(const uint8_t* p) const {
  // ISO 9660 stores such numbers twice, little-endian and then big-endian; the first four of the
  // eight bytes are enough.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

std::pair<uint32_t, uint32_t> ISOReader::GetRootDirectory() const { return {root_lba, root_size}; }

// This form takes the record's own length byte as the space available, so the caller must know
// that rec[0] bytes can be read.
bool ISOReader::ParseDirectoryRecord(const uint8_t* rec, ISOFileEntry& entry) const {
  return rec && ParseDirectoryRecord(rec, rec[0], entry);
}

bool ISOReader::ParseDirectoryRecord(const uint8_t* rec, size_t available, ISOFileEntry& entry) const {
  if (!rec || available == 0) return false;
  // Every byte read lies inside the record, and the record inside the
  // buffer: a record longer than what is left of the buffer is no entry.
  const size_t length = rec[0];
  if (length <= 32 || length > available) return false;
  const uint8_t id_length = rec[32];
  // An identifier longer than its record is cut at the record's end; one
  // with no byte left in the record is no entry.
  const size_t id_bytes = std::min<size_t>(id_length, length - 33);
  if (id_bytes == 0) return false;
  const uint8_t* id = rec + 33;
  // The name ends before the version suffix: "SYSTEM.CNF;1" becomes "SYSTEM.CNF".
  size_t name_bytes = 0;
  while (name_bytes < id_bytes && id[name_bytes] != ';') ++name_bytes;
  std::string name(reinterpret_cast<const char*>(id), name_bytes);
  // The two special records: 0x00 names the directory itself, 0x01 its parent.
  if (id_length == 1 && id[0] <= 0x01) name = std::string(size_t(id[0]) + 1, '.');
  entry.name = std::move(name);
  entry.lba = Read733(rec + 2);
  entry.size = Read733(rec + 10);
  // Bit 1 of the file flags marks a directory.
  entry.is_directory = (rec[25] & 0x02) != 0;
  return true;
}

std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t size) {
  std::vector<ISOFileEntry> out;
  if (!open || lba == 0 || size == 0) return out;
  // Rounding up in 64 bits keeps a size near the 32-bit limit from wrapping; 2049 bytes need 2
  // sectors.
  const uint32_t sectors = uint32_t((uint64_t(size) + kUserBytes - 1) / kUserBytes);
  // The buffer size comes from the disc: before allocating it, the extent
  // must lie inside the image and its last sector must be one the image
  // really holds (a CHD's track metadata can claim far more sectors than
  // its hunks store).
  if (uint64_t(lba) + sectors > GetSectorCount()) return out;
  uint8_t last[kUserBytes];
  if (!ReadSector(lba + sectors - 1, last)) return out;
  std::vector<uint8_t> buf(size_t(sectors) * kUserBytes, 0);
  // One unreadable sector discards the listing, so callers do not take part of a directory for the
  // whole.
  for (uint32_t i = 0; i < sectors; ++i)
    if (!ReadSector(lba + i, buf.data() + size_t(i) * kUserBytes)) return {};
  size_t offset = 0;
  while (offset < size) {
    const uint8_t length = buf[offset];
    // Records do not cross sector boundaries, so a zero length within a sector is padding: from
    // offset 2000 the walk moves on to 2048. A zero at the very start of a sector ends the
    // listing.
    if (length == 0) {
      if (offset % kUserBytes == 0) break;
      offset = (offset / kUserBytes + 1) * kUserBytes;
      continue;
    }
    if (offset + length > buf.size()) break;
    ISOFileEntry e;
    // A malformed record is left out, but its length still moves the walk forward. Length is at
    // least 1 here, so the loop always advances.
    if (ParseDirectoryRecord(buf.data() + offset, buf.size() - offset, e) && e.name != "." && e.name != "..")
      out.push_back(std::move(e));
    offset += length;
  }
  return out;
}

// The directory is looked up directly under the root, ignoring letter case. One with a recorded
// size of 0 is read as a single sector, because a zero size would list nothing.
std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string& directory) {
  if (directory.empty()) return ListFilesByLBA(root_lba, root_size);
  const std::string want = upper(directory);
  for (const auto& e : ListFilesByLBA(root_lba, root_size)) {
    if (e.is_directory && upper(e.name) == want) return ListFilesByLBA(e.lba, e.size ? e.size : kUserBytes);
  }
  return {};
}

// The path splits at its first '/', or at the first '\' if it has none, and what follows is
// matched as one name. Just one directory level is therefore reached. Listed names carry no
// version suffix, so a path ending in ";1" finds nothing.
bool ISOReader::FindFile(const std::string& path, ISOFileEntry& entry) {
  if (!open) return false;
  size_t sep = path.find('/');
  if (sep == std::string::npos) sep = path.find('\\');
  std::vector<ISOFileEntry> list;
  std::string name;
  if (sep == std::string::npos) {
    list = ListFilesByLBA(root_lba, root_size);
    name = path;
  } else {
    list = ListFiles(path.substr(0, sep));
    name = path.substr(sep + 1);
  }
  const std::string want = upper(name);
  for (auto& e : list) {
    if (upper(e.name) == want) {
      entry = std::move(e);
      return true;
    }
  }
  return false;
}

// The result is the number of bytes copied, which falls short of the file when max_bytes is
// smaller or a sector cannot be read. A 3000-byte file with room for 5000 takes two sectors, 2048
// bytes and then 952.
uint32_t ISOReader::ReadFile(const std::string& path, uint8_t* buffer, uint32_t max_bytes) {
  if (!buffer) return 0;
  ISOFileEntry e;
  if (!FindFile(path, e)) return 0;
  const uint32_t want = std::min(max_bytes, e.size);
  const uint32_t sectors = uint32_t((uint64_t(want) + kUserBytes - 1) / kUserBytes);
  uint32_t copied = 0;
  uint8_t sector[kUserBytes];
  for (uint32_t i = 0; i < sectors; ++i) {
    if (!open) break;
    // The sum is checked in 64 bits, since a wrapped LBA would read from the start of the disc.
    if (uint64_t(e.lba) + i > 0xFFFFFFFFull || !ReadSector(e.lba + i, sector)) break;
    const uint32_t n = std::min(kUserBytes, want - copied);
    std::memcpy(buffer + copied, sector, n);
    copied += n;
  }
  return copied;
}

// A missing file gives 0, just as an empty one does.
uint32_t ISOReader::GetFileSize(const std::string& path) {
  ISOFileEntry e;
  return FindFile(path, e) ? e.size : 0;
}

}  // namespace PS1

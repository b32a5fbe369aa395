// Disc image reader: mounts a CHD, a cue sheet with BIN files or a single
// image file, answers raw and cooked sector reads by LBA, the track table, a
// synthesised Q-subchannel record, and ISO 9660 file lookups. Prints nothing;
// every failure is a false or zero result. One thread at a time per reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace PS1 {

struct ChdFile;

enum class CHDTrackMode : uint32_t {
  Mode1 = 0,
  Mode1Raw = 1,
  Mode2 = 2,
  Mode2Form1 = 3,
  Mode2Form2 = 4,
  Mode2FormMix = 5,
  Mode2Raw = 6,
  Audio = 7,
};

struct CDTrack {
  int32_t number = 0;
  bool is_audio = false;
  uint32_t start_lba = 0;   // INDEX 01
  uint32_t pregap_lba = 0;  // INDEX 00, or start_lba without a stored pregap
};

// A read-only file with a small read-ahead window, so that sequential
// sector reads cost one system call per window instead of one per sector.
class BinStream {
 public:
  BinStream() = default;
  ~BinStream();
  BinStream(BinStream&& other) noexcept;
  BinStream& operator=(BinStream&& other) noexcept;
  BinStream(const BinStream&) = delete;
  BinStream& operator=(const BinStream&) = delete;

  // Opens a regular file (never a FIFO or device); false otherwise.
  bool open(const std::string& path);
  void close();
  bool is_open() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  // Copies exactly `length` bytes from `offset`; false on a short read.
  bool read_exact(uint64_t offset, uint8_t* out, size_t length);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<uint8_t> window_;
  uint64_t window_offset_ = 0;
  size_t window_length_ = 0;
};

struct BinSegment {
  std::string path;
  BinStream stream;
  uint32_t start_lba = 0;
  uint32_t sector_count = 0;
  bool raw = false;  // 2352-byte sectors; false: 2048
};

struct CHDSpan {
  uint32_t start_lba = 0;
  uint32_t count = 0;
  uint64_t chd_frame = 0;
  CHDTrackMode mode = CHDTrackMode::Mode1;
  bool has_data = false;  // false: a pregap the CHD does not store (zeros)
};

struct CHDState {
  ChdFile* chd = nullptr;
  uint32_t hunk_bytes = 0;
  uint32_t frames_per_hunk = 0;
  uint32_t cached_hunk = 0xFFFFFFFF;
  uint32_t total_sectors = 0;
  std::vector<uint8_t> hunk_buffer;
  std::vector<CHDSpan> spans;

  CHDState() = default;
  ~CHDState();
  CHDState(const CHDState&) = delete;
  CHDState& operator=(const CHDState&) = delete;
};

struct ISOFileEntry {
  std::string name;
  uint32_t lba = 0;
  uint32_t size = 0;
  bool is_directory = false;
};

class ISOReader {
 public:
  ISOReader();
  ~ISOReader();
  ISOReader(const ISOReader&) = delete;
  ISOReader& operator=(const ISOReader&) = delete;

  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const;

  bool ReadSector(uint32_t lba, uint8_t* buffer);     // 2048 user bytes
  bool ReadRawSector(uint32_t lba, uint8_t* buffer);  // 2352 bytes
  bool ReadSubChannelQ(uint32_t lba, uint8_t* out, bool* flag) const;  // 12 bytes

  uint32_t GetSectorCount() const;
  int TrackCount() const;
  uint32_t TrackStartLBA(int number) const;
  uint32_t TrackPregapLBA(int number) const;
  bool TrackIsAudio(int number) const;
  BinSegment* SegmentForLBA(uint32_t lba);
  std::string GetVolumeID() const;
  std::string GetBinPath() const;
  bool ParseVolumeDescriptor();

  // ISO 9660 file access (root directory and one level below it).
  // A record is read only up to its length byte; the three-argument form
  // also keeps it inside the `available` bytes left in the caller's buffer.
  bool ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry) const;
  bool ParseDirectoryRecord(const uint8_t* record, size_t available, ISOFileEntry& entry) const;
  std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t size);
  std::vector<ISOFileEntry> ListFiles(const std::string& directory);
  bool FindFile(const std::string& path, ISOFileEntry& entry);
  uint32_t ReadFile(const std::string& path, uint8_t* buffer, uint32_t max_bytes);
  uint32_t GetFileSize(const std::string& path);
  std::pair<uint32_t, uint32_t> GetRootDirectory() const;
  uint32_t Read733(const uint8_t* field) const;

 private:
  bool OpenChd(const std::string& path);
  bool OpenFiles(const std::string& path);
  bool read_chd_raw(CHDState& state, uint32_t lba, uint8_t* buffer, CHDTrackMode* mode);
  const CDTrack* FindTrack(int number) const;

  bool open = false;
  std::string volume_id;
  std::string bin_path;
  uint32_t root_lba = 0;
  uint32_t root_size = 0;
  std::vector<CDTrack> tracks;
  std::vector<BinSegment> segments;
  std::unique_ptr<CHDState> chd;
};

}  // namespace PS1

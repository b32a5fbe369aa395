// Fixed-size tables of plain records that live for the whole process, such
// as the devices' diagnostic rings (tens of MiB each). They are mapped from
// the kernel when the program starts instead of sitting in the data segment:
// untouched pages cost nothing, and the leak checker of the sanitizer builds,
// which reads every byte of the data segment at exit, does not walk them.
// State: each table owns its mapping, never freed. Invariants: the records
// start zeroed; the record type is trivial (no constructors to run, no heap
// pointers for the leak checker to miss); the mapping exists before any
// code of the program runs its first frame (tables are built during static
// initialisation and nothing reads them from another file's initialiser).
#pragma once

#include <stddef.h>

#include <type_traits>

// Zeroed memory of `bytes`, page aligned; ends the process with a line on
// stderr when the system refuses it (only at start-up).
void* big_table_map(size_t bytes, const char* what);

template <class T, size_t N>
class BigTable {
  static_assert(std::is_trivial_v<T>, "a big table holds plain records");

 public:
  explicit BigTable(const char* what) : p_(static_cast<T*>(big_table_map(sizeof(T) * N, what))) {}
  BigTable(const BigTable&) = delete;
  BigTable& operator=(const BigTable&) = delete;

  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  T* data() { return p_; }
  const T* data() const { return p_; }
  static constexpr size_t size() { return N; }
  static constexpr size_t bytes() { return sizeof(T) * N; }
  T* begin() { return p_; }
  T* end() { return p_ + N; }

 private:
  T* p_;
};

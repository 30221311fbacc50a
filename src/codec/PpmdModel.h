#pragma once
// The PPMd variant G coder: a PPM model with information inheritance,
// secondary escape estimation (SEE) and special binary contexts, kept in a
// sub-allocator of a fixed size, driving the carry-less range coder of
// PpmdRangeCoder.h.
//
// A stream is the symbols of the input coded one after the other from a
// freshly started model, then the end symbol (an escape out of every context,
// down past the order-0 context), then the range coder's four flush bytes.
// When the sub-allocator runs out of memory the model restarts from scratch
// at once; encoder and decoder do so at the same symbol.
//
// Memory layout of the sub-allocator (`memory` bytes):
//
//   [ text area ............ | units area ........................ ]
//   ^heap start      UnitsStart^   LoUnit^ ->   <- ^HiUnit      heap end^
//
// The text area (the first eighth) keeps the symbols coded so far, and a
// state whose successor context is not built yet points into it. The units
// area is carved into 12-byte units: contexts take one unit each from HiUnit
// down, arrays of states (two 6-byte states per unit) take whole units from
// LoUnit up; freed blocks go to free lists by size class and are glued
// together when a size class runs dry. All references inside the heap are
// 32-bit offsets from its base, so the model is the same on every platform.
//
// Not thread-safe: one model object codes one stream at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/PpmdRangeCoder.h"

namespace bidlark::codec {

class TPpmdModel {
 public:
  static constexpr int kMinOrder = 2;
  static constexpr int kMaxOrder = 16;

  TPpmdModel();
  ~TPpmdModel();
  TPpmdModel(const TPpmdModel&) = delete;
  TPpmdModel& operator=(const TPpmdModel&) = delete;

  // Makes the model memory exactly `bytes` large, keeping the present block
  // when it already has that size. False when the memory cannot be obtained.
  [[nodiscard]] bool Reserve(std::uint32_t bytes);
  std::uint32_t MemorySize() const { return size_; }

  // Codes `length` bytes and the end symbol with a model of the given order
  // (kMinOrder..kMaxOrder) into `out`. Reserve() must have succeeded.
  // Throws bidlark::Exception if the coder's arithmetic would break down
  // (never seen with any input; kept as a guard against a broken stream).
  void Encode(const std::uint8_t* source, std::size_t length, int order, TPpmdOutput& out);

  // Decodes a stream of `length` bytes into at most `room` bytes at
  // `destination` and returns the bytes written. Returns false in `ok` for a
  // damaged stream: one that ends early, goes on after its end symbol, leaves
  // its coded range, or would write more than `room` bytes. Never reads or
  // writes outside the given buffers, whatever the bytes.
  std::size_t Decode(const std::uint8_t* source, std::size_t length, int order, std::uint8_t* destination,
                     std::size_t room, bool& ok);

  // How often the model ran out of memory and restarted during the last
  // Encode or Decode (for tests).
  int TEST_Restarts() const { return restarts_; }

 private:
  struct TContext;
  struct TState;
  struct TSee {
    std::uint16_t Summ;
    std::uint8_t Shift;
    std::uint8_t Count;
  };

  // Sub-allocator.
  void InitSubAllocator();
  void InsertNode(void* p, unsigned indx);
  void* RemoveNode(unsigned indx);
  void SplitBlock(void* p, unsigned oldIndx, unsigned newIndx);
  void GlueFreeBlocks();
  void* AllocUnitsRare(unsigned indx);
  void* AllocUnits(unsigned indx);
  void* AllocContext();
  void* ShrinkUnits(void* oldPtr, unsigned oldNU, unsigned newNU);

  // Model.
  void StartModel(int maxOrder);
  void RestartModel();
  // `suffixState`: the state of the symbol in the suffix of MinContext when
  // the caller has it already, else nullptr.
  TContext* CreateSuccessors(bool skip, TState* suffixState);
  void UpdateModel();
  void Rescale();
  TSee* MakeEscFreq(unsigned numMasked, std::uint32_t& escFreq);
  std::uint16_t& BinSumm();
  void Update1(TState* s);
  void Update1First(TState* s);
  void UpdateBin(TState* s, std::uint16_t& bs);
  void EscapeBin(const TState* s, std::uint16_t& bs);
  void NewMask();
  void MaskAllOf(const TContext* c);
  void Update2(TState* s);
  void NextContext();
  void PrefetchNext(const TState* s) const;
  void PrefetchSuffixStates() const;
  // Moves MinContext down past the contexts whose symbols are all masked;
  // false when it falls past the order-0 context (the end symbol).
  bool EscapeToSuffix();

  [[nodiscard]] bool EncodeSymbol(TPpmdRangeEncoder& rc, int symbol);
  // 1: a symbol was decoded into `symbol`, 0: the end symbol, -1: damaged.
  int DecodeSymbol(TPpmdRangeDecoder& rc, std::uint8_t& symbol);

  std::uint32_t Ref(const void* p) const {
    return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - base_);
  }
  TContext* CtxAt(std::uint32_t ref) const;
  TState* StatsOf(const TContext* c) const;
  TContext* SuffixOf(const TContext* c) const;
  static TState* OneState(TContext* c);

  // The model memory, mapped on its own (see Reserve).
  struct TReleaseMemory {
    std::size_t bytes;  // the length of the mapping
    void operator()(std::uint8_t* p) const noexcept;
  };
  std::unique_ptr<std::uint8_t, TReleaseMemory> memory_;
  std::uint8_t* base_ = nullptr;  // offsets are counted from here; 0 is "none"
  std::uint32_t size_ = 0;

  std::uint8_t* heapStart_ = nullptr;
  std::uint8_t* text_ = nullptr;
  std::uint8_t* unitsStart_ = nullptr;
  std::uint8_t* loUnit_ = nullptr;
  std::uint8_t* hiUnit_ = nullptr;
  std::uint32_t glueCount_ = 0;
  std::uint32_t freeList_[38] = {};
  std::uint64_t maybeFree_ = 0;  // bit i set: freeList_[i] may have blocks; clear: it has none
  std::uint8_t indx2Units_[38] = {};
  std::uint8_t units2Indx_[128] = {};

  TContext* minContext_ = nullptr;
  TContext* maxContext_ = nullptr;
  TState* foundState_ = nullptr;
  unsigned orderFall_ = 0;
  unsigned initEsc_ = 0;
  unsigned prevSuccess_ = 0;
  int maxOrder_ = 0;
  int restarts_ = 0;

  // Symbols excluded while escaping: those whose mask byte equals escCount_.
  std::uint8_t charMask_[256] = {};
  std::uint8_t escCount_ = 0;
  std::uint8_t ns2Indx_[256] = {};
  std::uint8_t ns2BSIndx_[256] = {};
  static constexpr unsigned kSeeRows = 43;
  TSee see_[kSeeRows][8] = {};
  TSee dummySee_ = {};
  std::uint16_t binSumm_[128][16] = {};
};

// The model PPMCompressBuffer and PPMDecompressBuffer share for the whole
// process, so that its memory is allocated once and kept while the same size
// is asked for. One thread only.
TPpmdModel& ProcessPpmdModel();

}  // namespace bidlark::codec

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
// at once (the symbol just coded is not added to the new model); encoder
// and decoder do so at the same symbol.
//
// The model memory is one heap of `memory` bytes cut into 12-byte units,
// laid out as the variant lays out its own, so that it runs out of memory at
// the same symbol as every other coder of the variant:
//
//   [ reserve | gap: LoUnit -> ...................... <- HiUnit | text ]
//   ^unit 0   ^unit 16,384              unit floor(memory / 12)^
//
// The gap's top unit, unit floor(memory / 12), lies (partly) past `memory`:
// the variant's gap holds that one unit more than the whole units of its
// memory.
// A context is one unit, taken from the top of the gap while the gap lasts;
// an array of n states (two 6-byte states per unit) takes ceil(n/2) units,
// rounded up to one of 38 size classes, from the free list of its class or
// else from the bottom of the gap. The reserve (128 blocks of 128 units) is
// given to the 128-unit list the first time an array fits nowhere; after
// that an array is split off the smallest larger free block. Freed blocks
// stay on their class's list (last in, first out) and are never merged.
//
// The text of the symbols coded so far is kept beside the heap: a state
// whose successor context is not built yet points into it. The variant
// spends one empty context on every such position, and so does this model.
// All references are 32-bit offsets from the base of the memory, so the
// model is the same on every platform.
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
  // The smallest model memory: the reserve alone takes 192 KiB.
  static constexpr std::uint32_t kMinMemory = 256 * 1024;

  TPpmdModel();
  ~TPpmdModel();
  TPpmdModel(const TPpmdModel&) = delete;
  TPpmdModel& operator=(const TPpmdModel&) = delete;

  // Makes the model memory exactly `bytes` large, keeping the present block
  // when it already has that size. False when the memory cannot be obtained
  // or is smaller than kMinMemory.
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

  // What the model's memory did since the start of the last Encode or
  // Decode, up to its first restart (or to the end when there was none).
  // Symbols are counted from 0; -1 where the event did not happen.
  struct TMemoryStatsForTesting {
    std::uint64_t contextsAtStart = 0;     // the order-0 context and the initial chain
    std::uint64_t placeholders = 0;        // one empty context per text position
    std::uint64_t successorContexts = 0;   // contexts built for the symbol just coded
    std::uint64_t contextsFromGapTop = 0;  // of all these, by where they came from
    std::uint64_t contextsFromFreeList = 0;
    std::uint64_t contextsBySplit = 0;
    std::int64_t reserveReleasedAt = -1;  // the symbol whose update released the reserve,
    unsigned reserveReleaseUnits = 0;     // the size class asked for then,
    std::uint32_t gapUnitsAtRelease = 0;  // and the units the gap still had
    std::int64_t gapClosedAtUnit = -1;    // the last unit the gap handed out
    std::int64_t restartAt = -1;          // the symbol whose update ran out of memory,
    unsigned failedRequestUnits = 0;      // the size class that could not be had,
    std::uint32_t freeBlocks[38] = {};    // and the free blocks of each class then
  };
  // Counting the free blocks walks every list; only on request.
  void TEST_CountFreeBlocksAtRestart(bool on) { countFreeBlocks_ = on; }
  const TMemoryStatsForTesting& TEST_MemoryStats() const { return restarts_ ? statsAtRestart_ : stats_; }
  static unsigned TEST_ClassUnits(unsigned indx);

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
  void ReleaseReserve(unsigned indx);
  void NoteGapClosed(const std::uint8_t* lastUnit);
  void* AllocUnitsRare(unsigned indx);
  void* AllocUnits(unsigned indx);
  void* AllocContext();
  void* ShrinkUnits(void* oldPtr, unsigned oldNU, unsigned newNU);

  // Model.
  void StartModel(int maxOrder);
  void RestartModel();
  void RestartAfterFailure();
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

  std::uint8_t* heapStart_ = nullptr;  // unit 0, the first of the reserve
  std::uint32_t units_ = 0;            // units in the heap
  std::uint8_t* loUnit_ = nullptr;     // bottom of the gap
  std::uint8_t* hiUnit_ = nullptr;     // top of the gap (one past its last unit)
  bool reserveReleased_ = false;
  std::uint8_t* textStart_ = nullptr;  // the text area, right after the heap
  std::uint8_t* textEnd_ = nullptr;
  std::uint8_t* text_ = nullptr;  // where the next symbol of the text goes
  std::uint32_t textRef_ = 0;     // Ref(textStart_): successors from here on are text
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
  std::int64_t symbolIndex_ = 0;  // the symbol being coded, for the statistics
  TMemoryStatsForTesting stats_;
  TMemoryStatsForTesting statsAtRestart_;
  bool countFreeBlocks_ = false;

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

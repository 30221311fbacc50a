#include "codec/PpmdModel.h"

#include <sys/mman.h>

#include <bit>
#include <cstring>
#include <utility>

#include "codec/Exception.h"

namespace bidlark::codec {

namespace {

// One unit of the sub-allocator: a context, a free block header, or two states.
constexpr std::uint32_t kUnitSize = 12;
constexpr unsigned kNumIndexes = 38;  // size classes: 1-4, 6-12 by 2, 15-24 by 3, 28-128 by 4 units
// The heap starts a little after the base so that offset 0 never names a
// unit or a text position.
constexpr std::uint32_t kHeapOffset = 4;
// The lowest units of the heap, held back until the gap cannot serve an
// array: 128 blocks of the largest class.
constexpr std::uint32_t kReserveBlocks = 128;
constexpr std::uint32_t kLargestClassUnits = 128;
constexpr std::uint32_t kReserveUnits = kReserveBlocks * kLargestClassUnits;

constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kTotBits = kIntBits + kPeriodBits;
constexpr unsigned kInterval = 1u << kIntBits;
constexpr unsigned kBinScale = 1u << kTotBits;
// The deepest chain of contexts CreateSuccessors may walk (orders up to 16).
constexpr unsigned kMaxChain = 64;

// Escape weight of a binary context when it is first made, for each column
// of the binary table (pairs: previous symbol missed / predicted). The
// columns follow the number of symbols of the context's suffix: one column
// each for 1 to 6 symbols, one for 7 to 50, one for 51 and more (the order-0
// context among them). The last weight (a predicted symbol after a suffix of
// 51 or more) has not been seen in any reference stream; its value follows
// the ratio of the column before it.
constexpr std::uint16_t kInitBinEsc[16] = {15581, 7999,  22975, 18675, 24571, 21829, 25553, 23965,
                                           25761, 23228, 26162, 24657, 26870, 21658, 27594, 22240};
constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

constexpr std::uint32_t U2B(std::uint32_t units) {
  return units * kUnitSize;
}

// Asks for the cache line at p ahead of its use; only a hint.
inline void Prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Adaptive binary probabilities move by 1/128 of the distance to the target.
inline unsigned GetMean(unsigned summ) {
  return (summ + (1u << (kPeriodBits - 2))) >> kPeriodBits;
}

}  // namespace

// A context: NumStats symbols seen in it, their total frequency plus the
// escape estimate (SummFreq), the array of their states (Stats) and the
// context one order shorter (Suffix, 0 for the order-0 context). A context
// with one symbol keeps its state in place of SummFreq and Stats.
//
// The first unit of a free block keeps the link of its free list in Stats.
struct TPpmdModel::TContext {
  std::uint16_t NumStats;
  std::uint16_t SummFreq;
  std::uint32_t Stats;
  std::uint32_t Suffix;
};

// A symbol in a context: its frequency and its successor, the context of
// one order more that follows this symbol (or, until that context is built,
// the position in the text area just after the symbol was seen).
struct TPpmdModel::TState {
  std::uint8_t Symbol;
  std::uint8_t Freq;
  std::uint8_t SuccessorBytes[4];

  std::uint32_t Successor() const {
    std::uint32_t v;
    std::memcpy(&v, SuccessorBytes, sizeof v);
    return v;
  }
  void SetSuccessor(std::uint32_t v) { std::memcpy(SuccessorBytes, &v, sizeof v); }
};

inline TPpmdModel::TContext* TPpmdModel::CtxAt(std::uint32_t ref) const {
  return reinterpret_cast<TContext*>(base_ + ref);
}
inline TPpmdModel::TState* TPpmdModel::StatsOf(const TContext* c) const {
  return reinterpret_cast<TState*>(base_ + c->Stats);
}
inline TPpmdModel::TContext* TPpmdModel::SuffixOf(const TContext* c) const {
  return c->Suffix ? CtxAt(c->Suffix) : nullptr;
}
inline TPpmdModel::TState* TPpmdModel::OneState(TContext* c) {
  return reinterpret_cast<TState*>(reinterpret_cast<std::uint8_t*>(c) + 2);
}

TPpmdModel::TPpmdModel() {
  static_assert(sizeof(TContext) == kUnitSize);
  static_assert(sizeof(TState) * 2 == kUnitSize);
  // Size classes of the sub-allocator.
  unsigned i = 0, k = 1;
  for (; i < 4; ++i, k += 1) indx2Units_[i] = static_cast<std::uint8_t>(k);
  for (++k; i < 8; ++i, k += 2) indx2Units_[i] = static_cast<std::uint8_t>(k);
  for (++k; i < 12; ++i, k += 3) indx2Units_[i] = static_cast<std::uint8_t>(k);
  for (++k; i < kNumIndexes; ++i, k += 4) indx2Units_[i] = static_cast<std::uint8_t>(k);
  for (k = 0, i = 0; k < 128; ++k) {
    i += (indx2Units_[i] < k + 1);
    units2Indx_[k] = static_cast<std::uint8_t>(i);
  }
  // Binary columns by the number of symbols of the suffix (index: count - 1).
  for (unsigned n = 0; n < 256; ++n)
    ns2BSIndx_[n] = static_cast<std::uint8_t>(2 * (n < 6 ? n : n < 50 ? 6 : 7));
  // SEE rows by the number of symbols still possible (index: count - 1):
  // rows 0-3 take one count each, rows 4-7 two, rows 8-15 four, every row
  // after that eight; 43 rows for 1 to 256 symbols.
  unsigned n = 0, row = 0;
  while (n < 256) {
    const unsigned run = row < 4 ? 1 : row < 8 ? 2 : row < 16 ? 4 : 8;
    for (unsigned r = 0; r < run && n < 256; ++r) ns2Indx_[n++] = static_cast<std::uint8_t>(row);
    ++row;
  }
  dummySee_.Shift = kPeriodBits;
}

TPpmdModel::~TPpmdModel() = default;

// The model memory is a private anonymous mapping: it comes zeroed, and the
// system may back it with 2 MiB pages. The model jumps between contexts all
// over its memory, so with small pages nearly every cache miss is a TLB miss
// as well; the mapping is therefore aligned to 2 MiB and marked for large
// pages where the system offers them. Offsets count from the base, so where
// the block lies never changes a stream.
namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::uint8_t* MapMemory(std::size_t bytes, std::size_t& mapped) {
  if (bytes < kLargePage) {
    // Too small for a large page to pay: a plain mapping.
    void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    mapped = bytes;
    return static_cast<std::uint8_t*>(raw);
  }
  const std::size_t rounded = (bytes + kLargePage - 1) & ~(kLargePage - 1);
  void* raw = mmap(nullptr, rounded + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  // Keep the 2 MiB aligned part, give back the ends.
  auto* start = static_cast<std::uint8_t*>(raw);
  const std::size_t lead = (kLargePage - reinterpret_cast<std::uintptr_t>(start) % kLargePage) % kLargePage;
  if (lead != 0) munmap(start, lead);
  munmap(start + lead + rounded, kLargePage - lead);
#ifdef MADV_HUGEPAGE
  madvise(start + lead, rounded, MADV_HUGEPAGE);  // a hint: refused or ignored, the memory works the same
#endif
  mapped = rounded;
  return start + lead;
}

}  // namespace

void TPpmdModel::TReleaseMemory::operator()(std::uint8_t* p) const noexcept {
  munmap(p, bytes);
}

bool TPpmdModel::Reserve(std::uint32_t bytes) {
  if (memory_ && size_ == bytes) return true;
  memory_.reset();
  base_ = nullptr;
  size_ = 0;
  if (bytes < kMinMemory) return false;
  // The heap's whole units and, as with the variant, one unit more at the
  // top of the gap, which lies (partly) past the memory asked for.
  const std::uint32_t units = bytes / kUnitSize + 1;
  // The text area after the heap: every text position but the rare ones
  // noted in UpdateModel costs a placeholder unit, so twice the units of the
  // heap always suffice. The memory comes zeroed, so that the model never
  // sees stale bytes of other owners.
  const std::size_t textBytes = 2 * static_cast<std::size_t>(units) + 64;
  std::size_t mapped = 0;
  std::uint8_t* block = MapMemory(kHeapOffset + std::size_t{U2B(units)} + textBytes, mapped);
  if (!block) return false;
  memory_ = std::unique_ptr<std::uint8_t, TReleaseMemory>(block, TReleaseMemory{mapped});
  base_ = block;
  heapStart_ = base_ + kHeapOffset;
  size_ = bytes;
  units_ = units;
  textStart_ = heapStart_ + U2B(units);
  textEnd_ = textStart_ + textBytes - 1;  // a symbol written at textEnd_ - 1 still has its successor inside
  textRef_ = Ref(textStart_);
  return true;
}

unsigned TPpmdModel::TEST_ClassUnits(unsigned indx) {
  static const TPpmdModel sizes;
  return sizes.indx2Units_[indx];
}

// ---- Sub-allocator ---------------------------------------------------------

void TPpmdModel::InitSubAllocator() {
  std::memset(freeList_, 0, sizeof freeList_);
  maybeFree_ = 0;
  loUnit_ = heapStart_ + U2B(kReserveUnits);
  hiUnit_ = heapStart_ + U2B(units_);
  reserveReleased_ = false;
  text_ = textStart_;
}

inline void TPpmdModel::InsertNode(void* p, unsigned indx) {
  auto* node = static_cast<TContext*>(p);
  node->Stats = freeList_[indx];
  freeList_[indx] = Ref(p);
  maybeFree_ |= std::uint64_t{1} << indx;
}

inline void* TPpmdModel::RemoveNode(unsigned indx) {
  TContext* node = CtxAt(freeList_[indx]);
  freeList_[indx] = node->Stats;
  // Free blocks lie anywhere: fetch the next one of this size now, so that
  // taking it (its link is read, its units are written at once) finds it
  // in the cache.
  Prefetch(CtxAt(node->Stats));
  return node;
}

// Cuts the block `p` of class oldIndx down to class newIndx, keeping the
// front. A remainder of a class size goes on that list; any other is a
// block of the largest class below it followed by a tail of 1 to 3 units.
void TPpmdModel::SplitBlock(void* pv, unsigned oldIndx, unsigned newIndx) {
  unsigned uDiff = indx2Units_[oldIndx] - indx2Units_[newIndx];
  std::uint8_t* p = static_cast<std::uint8_t*>(pv) + U2B(indx2Units_[newIndx]);
  unsigned i = units2Indx_[uDiff - 1];
  if (indx2Units_[i] != uDiff) {
    InsertNode(p, --i);
    p += U2B(indx2Units_[i]);
    uDiff -= indx2Units_[i];
  }
  InsertNode(p, units2Indx_[uDiff - 1]);
}

// The reserve goes to the largest class's list in rising address order, so
// that its highest block is taken first.
void TPpmdModel::ReleaseReserve(unsigned indx) {
  reserveReleased_ = true;
  if (stats_.reserveReleasedAt < 0) {
    stats_.reserveReleasedAt = symbolIndex_;
    stats_.reserveReleaseUnits = indx2Units_[indx];
    stats_.gapUnitsAtRelease = static_cast<std::uint32_t>((hiUnit_ - loUnit_) / kUnitSize);
  }
  for (std::uint32_t k = 0; k < kReserveBlocks; ++k)
    InsertNode(heapStart_ + U2B(k * kLargestClassUnits), kNumIndexes - 1);
}

// An array the free list of its class and the gap cannot serve: the reserve
// once, then a piece of the smallest larger free block. Null when there is
// none: the model must restart.
void* TPpmdModel::AllocUnitsRare(unsigned indx) {
  if (!reserveReleased_) {
    ReleaseReserve(indx);
    if (freeList_[indx]) return RemoveNode(indx);  // only an array of the largest class
  }
  // The bits of maybeFree_ cover every list that has blocks (and perhaps
  // some that ran empty since), so only those lists are looked at.
  for (std::uint64_t above = maybeFree_ & (~std::uint64_t{1} << indx); above != 0; above &= above - 1) {
    const auto i = static_cast<unsigned>(std::countr_zero(above));
    if (freeList_[i]) {
      void* block = RemoveNode(i);
      SplitBlock(block, i, indx);
      return block;
    }
    maybeFree_ &= ~(std::uint64_t{1} << i);
  }
  if (stats_.restartAt < 0) stats_.failedRequestUnits = indx2Units_[indx];
  return nullptr;
}

// After a unit of the gap was taken: when that closed the gap, note the
// unit last handed out, `lastUnit` (the gap's bottom or its top).
inline void TPpmdModel::NoteGapClosed(const std::uint8_t* lastUnit) {
  if (loUnit_ == hiUnit_ && stats_.gapClosedAtUnit < 0)
    stats_.gapClosedAtUnit = (lastUnit - heapStart_) / kUnitSize;
}

// An array of the class indx: its free list, else the bottom of the gap
// when it fits there, else AllocUnitsRare.
inline void* TPpmdModel::AllocUnits(unsigned indx) {
  if (freeList_[indx]) return RemoveNode(indx);
  void* block = loUnit_;
  std::uint32_t bytes = U2B(indx2Units_[indx]);
  if (static_cast<std::size_t>(hiUnit_ - loUnit_) >= bytes) {
    loUnit_ += bytes;
    NoteGapClosed(loUnit_ - kUnitSize);
    return block;
  }
  return AllocUnitsRare(indx);
}

// A context: the top of the gap while there is one, without a look at the
// free lists; after that, a one-unit array.
inline void* TPpmdModel::AllocContext() {
  if (hiUnit_ != loUnit_) {
    ++stats_.contextsFromGapTop;
    hiUnit_ -= kUnitSize;
    NoteGapClosed(hiUnit_);
    return hiUnit_;
  }
  if (freeList_[0]) {
    ++stats_.contextsFromFreeList;
    return RemoveNode(0);
  }
  void* p = AllocUnitsRare(0);
  if (p) ++stats_.contextsBySplit;
  return p;
}

// Never fails: when no block of the smaller class is free, the block is
// cut in place.
void* TPpmdModel::ShrinkUnits(void* oldPtr, unsigned oldNU, unsigned newNU) {
  unsigned i0 = units2Indx_[oldNU - 1], i1 = units2Indx_[newNU - 1];
  if (i0 == i1) return oldPtr;
  if (freeList_[i1]) {
    void* ptr = RemoveNode(i1);
    std::memcpy(ptr, oldPtr, U2B(newNU));
    InsertNode(oldPtr, i0);
    return ptr;
  }
  SplitBlock(oldPtr, i0, i1);
  return oldPtr;
}

// ---- Model -----------------------------------------------------------------

void TPpmdModel::StartModel(int maxOrder) {
  maxOrder_ = maxOrder;
  restarts_ = 0;
  symbolIndex_ = 0;
  stats_ = TMemoryStatsForTesting{};
  std::memset(charMask_, 0, sizeof charMask_);
  escCount_ = 0;
  RestartModel();
}

// The order-0 context with every symbol once, and above it one context per
// order that has seen only the symbol 0, as if the text were preceded by
// zero bytes; coding starts in the highest of them.
void TPpmdModel::RestartModel() {
  InitSubAllocator();
  // A fresh heap always has room for these (see kMinMemory): the contexts
  // from the top of the gap, the array of 256 states from its bottom.
  auto takeTop = [this] {
    ++stats_.contextsFromGapTop;
    hiUnit_ -= kUnitSize;
    return reinterpret_cast<TContext*>(hiUnit_);
  };
  TContext* root = takeTop();
  root->Suffix = 0;
  root->NumStats = 256;
  root->SummFreq = 256 + 1;
  auto* s = reinterpret_cast<TState*>(loUnit_);
  loUnit_ += U2B(256 / 2);
  root->Stats = Ref(s);
  for (unsigned i = 0; i < 256; ++i) {
    s[i].Symbol = static_cast<std::uint8_t>(i);
    s[i].Freq = 1;
    s[i].SetSuccessor(0);
  }
  TContext* pc = root;
  TState* up = &s[0];
  for (int order = 1; order <= maxOrder_; ++order) {
    TContext* c = takeTop();
    c->NumStats = 1;
    c->Suffix = Ref(pc);
    TState* one = OneState(c);
    one->Symbol = 0;
    one->Freq = 1;
    one->SetSuccessor(0);
    up->SetSuccessor(Ref(c));
    up = one;
    pc = c;
  }
  up->SetSuccessor(Ref(pc));
  stats_.contextsAtStart += 1 + static_cast<unsigned>(maxOrder_);
  minContext_ = maxContext_ = pc;
  foundState_ = up;
  orderFall_ = 0;
  prevSuccess_ = 0;
  initEsc_ = 0;
  for (unsigned i = 0; i < 128; ++i) {
    for (unsigned k = 0; k < 16; ++k)
      binSumm_[i][k] = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
  }
  for (unsigned i = 0; i < kSeeRows; ++i) {
    for (TSee& see : see_[i]) {
      see.Shift = kPeriodBits - 4;
      see.Summ = static_cast<std::uint16_t>((4 * i + 10) << see.Shift);
      see.Count = 3;
    }
  }
}

// Builds the contexts for the symbol just coded that do not exist yet: walks
// down the suffixes of MinContext while their state for the symbol still
// points into the text, then creates one single-symbol context per level,
// each predicting the symbol that followed in the text.
TPpmdModel::TContext* TPpmdModel::CreateSuccessors(bool skip, TState* suffixState) {
  TContext* c = minContext_;
  const std::uint32_t upBranch = foundState_->Successor();
  const std::uint8_t symbol = foundState_->Symbol;
  TState* ps[kMaxChain];
  unsigned numPs = 0;
  if (!skip) ps[numPs++] = foundState_;
  // The symbol that followed in the text is needed at the end; ask for it now.
  Prefetch(base_ + upBranch);
  while (c->Suffix) {
    c = CtxAt(c->Suffix);
    // The walk goes on to the next suffix more often than not: fetch it
    // while this context's states come in.
    Prefetch(CtxAt(c->Suffix));
    TState* s;
    if (suffixState) {
      s = suffixState;  // the first suffix, searched by the caller already
      suffixState = nullptr;
    } else if (c->NumStats != 1) {
      for (s = StatsOf(c); s->Symbol != symbol; ++s) {
      }
    } else {
      s = OneState(c);
    }
    const std::uint32_t successor = s->Successor();
    if (successor != upBranch) {
      c = CtxAt(successor);
      if (numPs == 0) return c;
      break;
    }
    if (numPs == kMaxChain) return nullptr;
    ps[numPs++] = s;
  }
  TState upState;
  upState.Symbol = base_[upBranch];
  upState.SetSuccessor(upBranch + 1);
  if (c->NumStats == 1) {
    upState.Freq = OneState(c)->Freq;
  } else {
    TState* s;
    for (s = StatsOf(c); s->Symbol != upState.Symbol; ++s) {
    }
    const std::uint32_t cf = s->Freq - 1u;
    const std::uint32_t s0 = c->SummFreq - c->NumStats - cf;
    upState.Freq =
        static_cast<std::uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
  }
  do {
    auto* c1 = static_cast<TContext*>(AllocContext());
    if (!c1) return nullptr;
    ++stats_.successorContexts;
    c1->NumStats = 1;
    *OneState(c1) = upState;
    c1->Suffix = Ref(c);
    ps[--numPs]->SetSuccessor(Ref(c1));
    c = c1;
  } while (numPs != 0);
  return c;
}

// After a symbol was coded: credits it in the suffix of the context it was
// found in, adds it to every context it escaped from (with a frequency
// inherited from the context it was found in), and moves to the context of
// the next symbol, building it when needed. Restarts the model when the
// memory runs out.
void TPpmdModel::UpdateModel() {
  TState* fs = foundState_;
  std::uint32_t fSuccessor = fs->Successor();
  // The symbol's state in the suffix of MinContext, once looked up: every
  // step below that needs it (and CreateSuccessors, which starts there)
  // takes it from here instead of searching again.
  TState* suffixState = nullptr;
  if (orderFall_ == 0 && minContext_->Suffix != 0) {
    // Found in the highest context while the symbol's context one order up
    // exists already: the found state is linked to it and nothing is
    // credited in the suffix.
    TContext* c = CtxAt(minContext_->Suffix);
    TState* s;
    if (c->NumStats != 1) {
      for (s = StatsOf(c); s->Symbol != fs->Symbol; ++s) {
      }
    } else {
      s = OneState(c);
    }
    if (s->Successor() != fSuccessor) {
      minContext_ = maxContext_ = CtxAt(s->Successor());
      fs->SetSuccessor(s->Successor());
      return;
    }
    suffixState = s;
  }
  if (fs->Freq < kMaxFreq / 4 && minContext_->Suffix != 0) {
    TContext* c = CtxAt(minContext_->Suffix);
    if (c->NumStats == 1) {
      TState* s = OneState(c);
      if (s->Freq < 32) ++s->Freq;
      suffixState = s;
    } else {
      TState* s = suffixState;
      TState* const stats = StatsOf(c);
      if (!s) {
        for (s = stats; s->Symbol != fs->Symbol; ++s) {
        }
      }
      // A symbol as frequent as the one before it moves up.
      if (s != stats && s[0].Freq >= s[-1].Freq) {
        std::swap(s[0], s[-1]);
        --s;
      }
      if (s->Freq < kMaxFreq - 16) {
        s->Freq = static_cast<std::uint8_t>(s->Freq + 2);
        c->SummFreq = static_cast<std::uint16_t>(c->SummFreq + 2);
      }
      suffixState = s;
    }
  }
  if (orderFall_ == 0) {
    minContext_ = maxContext_ = CreateSuccessors(true, suffixState);
    if (!minContext_) goto restart;
    foundState_->SetSuccessor(Ref(minContext_));
    return;
  }
  {
    *text_++ = fs->Symbol;
    std::uint32_t successor = Ref(text_);
    if (text_ >= textEnd_) goto restart;  // never: see Reserve
    // Where the order falls to 0 the found state's successor serves the
    // contexts below as well, and the text goes back by the symbol unless
    // no context is below (then it keeps it: the rare text position with no
    // placeholder, which only a symbol found in the highest context right
    // after one with a placeholder can make). Everywhere else the text
    // position just made gets its placeholder context, before anything else
    // is allocated.
    const bool fallsToZero = fSuccessor != 0 && orderFall_ == 1;
    if (!fallsToZero) {
      if (!AllocContext()) goto restart;
      ++stats_.placeholders;
    }
    // The successor contexts of the found state are built after the states
    // below are added, unless those states point to them.
    bool buildSuccessors = false;
    if (fSuccessor) {
      if (fSuccessor >= textRef_) {
        if (fallsToZero) {
          TContext* cs = CreateSuccessors(false, suffixState);
          if (!cs) goto restart;
          fSuccessor = Ref(cs);
        } else {
          buildSuccessors = true;
        }
      }
      if (--orderFall_ == 0) {
        successor = fSuccessor;
        text_ -= (maxContext_ != minContext_);
      }
    } else {
      fs->SetSuccessor(successor);
      fSuccessor = Ref(minContext_);
    }
    const unsigned ns = minContext_->NumStats;
    const unsigned s0 = minContext_->SummFreq - ns - (fs->Freq - 1u);
    for (TContext* c = maxContext_; c != minContext_; c = CtxAt(c->Suffix)) {
      const unsigned ns1 = c->NumStats;
      if (ns1 != 1) {
        if ((ns1 & 1) == 0) {
          // The array is full: move it to a block one unit larger.
          const unsigned oldNU = ns1 >> 1;
          const unsigned i = units2Indx_[oldNU - 1];
          if (i != units2Indx_[oldNU]) {
            void* ptr = AllocUnits(i + 1);
            if (!ptr) goto restart;
            void* oldPtr = StatsOf(c);
            std::memcpy(ptr, oldPtr, U2B(oldNU));
            InsertNode(oldPtr, i);
            c->Stats = Ref(ptr);
          }
        }
        c->SummFreq = static_cast<std::uint16_t>(c->SummFreq + (2 * ns1 < ns) +
                                                 2 * ((4 * ns1 <= ns) & (c->SummFreq <= 8 * ns1)));
      } else {
        auto* s = static_cast<TState*>(AllocUnits(0));
        if (!s) goto restart;
        *s = *OneState(c);
        c->Stats = Ref(s);
        if (s->Freq < kMaxFreq / 4 - 1)
          s->Freq = static_cast<std::uint8_t>(s->Freq * 2);
        else
          s->Freq = kMaxFreq - 4;
        c->SummFreq = static_cast<std::uint16_t>(s->Freq + initEsc_ + (ns > 3));
      }
      std::uint32_t cf = 2u * fs->Freq * (c->SummFreq + 6u);
      const std::uint32_t sf = s0 + c->SummFreq;
      if (cf < 6 * sf) {
        cf = 1 + (cf > sf) + (cf >= 4 * sf);
        c->SummFreq = static_cast<std::uint16_t>(c->SummFreq + 3);
      } else {
        cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
        c->SummFreq = static_cast<std::uint16_t>(c->SummFreq + cf);
      }
      TState* added = StatsOf(c) + ns1;
      added->SetSuccessor(successor);
      added->Symbol = fs->Symbol;
      added->Freq = static_cast<std::uint8_t>(cf);
      c->NumStats = static_cast<std::uint16_t>(ns1 + 1);
    }
    if (buildSuccessors) {
      TContext* cs = CreateSuccessors(false, suffixState);
      if (!cs) goto restart;
      fSuccessor = Ref(cs);
    }
    maxContext_ = minContext_ = CtxAt(fSuccessor);
    return;
  }
restart:
  RestartAfterFailure();
}

// The update of the symbol just coded ran out of memory: it stops where it
// is, and the next symbol is coded with a fresh model.
void TPpmdModel::RestartAfterFailure() {
  if (restarts_ == 0) {
    stats_.restartAt = symbolIndex_;
    if (countFreeBlocks_) {
      for (unsigned i = 0; i < kNumIndexes; ++i) {
        for (std::uint32_t r = freeList_[i]; r != 0; r = CtxAt(r)->Stats) ++stats_.freeBlocks[i];
      }
    }
    statsAtRestart_ = stats_;
  }
  RestartModel();
  ++restarts_;
}

// Halves the frequencies of MinContext (keeping them sorted, the found state
// first) and drops the symbols whose frequency falls to zero.
void TPpmdModel::Rescale() {
  TContext* mc = minContext_;
  TState* stats = StatsOf(mc);
  TState* s = foundState_;
  {
    const TState tmp = *s;
    for (; s != stats; --s) s[0] = s[-1];
    *s = tmp;
  }
  unsigned escFreq = mc->SummFreq - s->Freq;
  s->Freq = static_cast<std::uint8_t>(s->Freq + 4);
  const unsigned adder = (orderFall_ != 0);
  s->Freq = static_cast<std::uint8_t>((s->Freq + adder) >> 1);
  unsigned sumFreq = s->Freq;
  unsigned i = mc->NumStats - 1u;
  do {
    escFreq -= (++s)->Freq;
    s->Freq = static_cast<std::uint8_t>((s->Freq + adder) >> 1);
    sumFreq += s->Freq;
    if (s[0].Freq > s[-1].Freq) {
      TState* s1 = s;
      const TState tmp = *s1;
      do {
        s1[0] = s1[-1];
      } while (--s1 != stats && tmp.Freq > s1[-1].Freq);
      *s1 = tmp;
    }
  } while (--i);
  if (s->Freq == 0) {
    const unsigned numStats = mc->NumStats;
    do {
      ++i;
    } while ((--s)->Freq == 0);
    escFreq += i;
    mc->NumStats = static_cast<std::uint16_t>(mc->NumStats - i);
    if (mc->NumStats == 1) {
      TState tmp = *stats;
      do {
        tmp.Freq = static_cast<std::uint8_t>(tmp.Freq - (tmp.Freq >> 1));
        escFreq >>= 1;
      } while (escFreq > 1);
      InsertNode(stats, units2Indx_[((numStats + 1) >> 1) - 1]);
      *(foundState_ = OneState(mc)) = tmp;
      return;
    }
    const unsigned n0 = (numStats + 1) >> 1, n1 = (mc->NumStats + 1u) >> 1;
    if (n0 != n1) mc->Stats = Ref(ShrinkUnits(stats, n0, n1));
  }
  mc->SummFreq = static_cast<std::uint16_t>(sumFreq + escFreq - (escFreq >> 1));
  foundState_ = StatsOf(mc);
}

// The escape frequency of MinContext with `numMasked` of its symbols
// excluded, from the adaptive SEE cell chosen by how many symbols remain,
// how they relate to the suffix, how large the total frequency is and how
// many were excluded. The order-0 context always escapes with 1.
inline TPpmdModel::TSee* TPpmdModel::MakeEscFreq(unsigned numMasked, std::uint32_t& escFreq) {
  TContext* mc = minContext_;
  const unsigned numStats = mc->NumStats;
  if (numStats == 256) {
    escFreq = 1;
    return &dummySee_;
  }
  const unsigned nonMasked = numStats - numMasked;
  TSee* see = see_[ns2Indx_[nonMasked - 1]] +
              (nonMasked < static_cast<unsigned>(CtxAt(mc->Suffix)->NumStats) - numStats) +
              2 * (mc->SummFreq < 11 * numStats) + 4 * (numMasked > nonMasked);
  const unsigned r = see->Summ >> see->Shift;
  see->Summ = static_cast<std::uint16_t>(see->Summ - r);
  escFreq = r + (r == 0);
  return see;
}

inline void SeeHit(std::uint16_t& summ, std::uint8_t& shift, std::uint8_t& count) {
  if (shift < kPeriodBits && --count == 0) {
    summ = static_cast<std::uint16_t>(summ * 2);
    count = static_cast<std::uint8_t>(3 << shift++);
  }
}

// The adaptive probability that a binary context predicts right, by the
// frequency of its symbol, the number of symbols of its suffix and whether
// the previous symbol was predicted.
inline std::uint16_t& TPpmdModel::BinSumm() {
  const TState* rs = OneState(minContext_);
  return binSumm_[rs->Freq - 1][ns2BSIndx_[CtxAt(minContext_->Suffix)->NumStats - 1] + prevSuccess_];
}

// Once the symbol is known: fetch the context it leads to, which the next
// symbol starts from. When an update of the model comes first (see
// NextContext), fetch the states of the suffix as well, where the update
// looks first.
inline void TPpmdModel::PrefetchNext(const TState* s) const {
  const TContext* next = CtxAt(s->Successor());
  Prefetch(next);
  if (orderFall_ != 0 || s->Successor() - 1 >= textRef_ - 1) PrefetchSuffixStates();
}

inline void TPpmdModel::PrefetchSuffixStates() const {
  if (minContext_->Suffix == 0) return;
  const TContext* suffix = CtxAt(minContext_->Suffix);
  // A context of one symbol keeps it in place of the array.
  Prefetch(base_ + (suffix->NumStats != 1 ? suffix->Stats : 0));
}

inline void TPpmdModel::NextContext() {
  // A successor below the text area (and not 0) is a context.
  const std::uint32_t successor = foundState_->Successor();
  if (orderFall_ == 0 && successor - 1 < textRef_ - 1)
    minContext_ = maxContext_ = CtxAt(successor);
  else
    UpdateModel();
}

// Found in a context of several symbols, not as its first.
inline void TPpmdModel::Update1(TState* s) {
  PrefetchNext(s);
  s->Freq = static_cast<std::uint8_t>(s->Freq + 4);
  minContext_->SummFreq = static_cast<std::uint16_t>(minContext_->SummFreq + 4);
  foundState_ = s;
  if (s[0].Freq > s[-1].Freq) {
    std::swap(s[0], s[-1]);
    foundState_ = --s;
    if (s->Freq > kMaxFreq) Rescale();
  }
  NextContext();
}

// Found as the first symbol of a context of several.
inline void TPpmdModel::Update1First(TState* s) {
  PrefetchNext(s);
  foundState_ = s;
  prevSuccess_ = (2u * s->Freq > minContext_->SummFreq);
  minContext_->SummFreq = static_cast<std::uint16_t>(minContext_->SummFreq + 4);
  s->Freq = static_cast<std::uint8_t>(s->Freq + 4);
  if (s->Freq > kMaxFreq) Rescale();
  NextContext();
}

// A new symbol: a fresh stamp marks the symbols it is not, as the coder
// escapes past them.
inline void TPpmdModel::NewMask() {
  if (++escCount_ == 0) {
    std::memset(charMask_, 0, sizeof charMask_);
    escCount_ = 1;
  }
}

inline void TPpmdModel::MaskAllOf(const TContext* c) {
  const TState* p = StatsOf(c);
  for (unsigned i = c->NumStats; i; --i, ++p) charMask_[p->Symbol] = escCount_;
}

// The binary context missed: its probability moves down, its symbol is
// masked, and the escape weight a context made from it will start with is
// taken from the new probability.
inline void TPpmdModel::EscapeBin(const TState* s, std::uint16_t& bs) {
  bs = static_cast<std::uint16_t>(bs - GetMean(bs));
  initEsc_ = kExpEscape[bs >> 10];
  charMask_[s->Symbol] = escCount_;
  prevSuccess_ = 0;
}

inline void TPpmdModel::UpdateBin(TState* s, std::uint16_t& bs) {
  bs = static_cast<std::uint16_t>(bs + kInterval - GetMean(bs));
  foundState_ = s;
  s->Freq = static_cast<std::uint8_t>(s->Freq + (s->Freq < 128));
  prevSuccess_ = 1;
  NextContext();
}

// Found after escapes.
inline void TPpmdModel::Update2(TState* s) {
  Prefetch(CtxAt(s->Successor()));
  PrefetchSuffixStates();
  foundState_ = s;
  minContext_->SummFreq = static_cast<std::uint16_t>(minContext_->SummFreq + 4);
  s->Freq = static_cast<std::uint8_t>(s->Freq + 4);
  if (s->Freq > kMaxFreq) Rescale();
  UpdateModel();
}

inline bool TPpmdModel::EscapeToSuffix() {
  const unsigned numMasked = minContext_->NumStats;
  do {
    ++orderFall_;
    if (!minContext_->Suffix) return false;
    minContext_ = CtxAt(minContext_->Suffix);
  } while (minContext_->NumStats == numMasked);
  return true;
}

// ---- Coding ----------------------------------------------------------------

// Codes one symbol, or the end symbol for -1.
bool TPpmdModel::EncodeSymbol(TPpmdRangeEncoder& rc, int symbol) {
  NewMask();
  if (minContext_->NumStats != 1) {
    TState* s = StatsOf(minContext_);
    // The suffix is where an escape goes and where the model is updated
    // after most symbols: fetch it while the states come in.
    Prefetch(CtxAt(minContext_->Suffix));
    const unsigned scale = minContext_->SummFreq;
    if (s->Symbol == symbol) {
      if (!rc.Encode(0, s->Freq, scale)) return false;
      Update1First(s);
      return true;
    }
    prevSuccess_ = 0;
    unsigned sum = s->Freq;
    unsigned i = minContext_->NumStats - 1;
    do {
      if ((++s)->Symbol == symbol) {
        if (!rc.Encode(sum, s->Freq, scale)) return false;
        Update1(s);
        return true;
      }
      sum += s->Freq;
    } while (--i);
    if (!rc.Encode(sum, scale - sum, scale)) return false;
    MaskAllOf(minContext_);
  } else {
    TState* s = OneState(minContext_);
    PrefetchNext(s);  // a binary context most likely predicts right
    std::uint16_t& bs = BinSumm();
    if (s->Symbol == symbol) {
      rc.EncodeShift(0, bs, kTotBits);
      UpdateBin(s, bs);
      return true;
    }
    rc.EncodeShift(bs, kBinScale - bs, kTotBits);
    EscapeBin(s, bs);
  }
  for (;;) {
    const unsigned numMasked = minContext_->NumStats;
    if (!EscapeToSuffix()) return true;  // past the order-0 context: the end symbol
    // A further escape, and the update after a symbol found here, go on to
    // the suffix.
    Prefetch(CtxAt(minContext_->Suffix));
    std::uint32_t escFreq;
    TSee* see = MakeEscFreq(numMasked, escFreq);
    TState* s = StatsOf(minContext_);
    TState* found = nullptr;
    unsigned low = 0, sum = 0;
    // Without branches on the mask, which follows no pattern. The symbol to
    // code is never among the masked ones (it would have been found above),
    // and masking a masked symbol again changes nothing.
    const std::uint8_t stamp = escCount_;
    for (unsigned i = minContext_->NumStats; i; --i, ++s) {
      const unsigned sym = s->Symbol;
      const unsigned open = charMask_[sym] != stamp;
      if (static_cast<int>(sym) == symbol) {
        found = s;
        low = sum;
      }
      sum += s->Freq & (0u - open);
      charMask_[sym] = stamp;
    }
    const std::uint32_t total = sum + escFreq;
    if (found) {
      if (!rc.Encode(low, found->Freq, total)) return false;
      SeeHit(see->Summ, see->Shift, see->Count);
      Update2(found);
      return true;
    }
    if (!rc.Encode(sum, escFreq, total)) return false;
    see->Summ = static_cast<std::uint16_t>(see->Summ + total);
  }
}

int TPpmdModel::DecodeSymbol(TPpmdRangeDecoder& rc, std::uint8_t& symbol) {
  NewMask();
  if (minContext_->NumStats != 1) {
    TState* s = StatsOf(minContext_);
    Prefetch(CtxAt(minContext_->Suffix));  // as in the encoder
    const unsigned scale = minContext_->SummFreq;
    if (!rc.Begin(scale)) return -1;
    unsigned hi = s->Freq;
    if (rc.Below(hi)) {
      rc.Decode(0, hi);
      symbol = s->Symbol;
      Update1First(s);
      return 1;
    }
    prevSuccess_ = 0;
    unsigned i = minContext_->NumStats - 1;
    do {
      if (rc.Below(hi += (++s)->Freq)) {
        rc.Decode(hi - s->Freq, s->Freq);
        symbol = s->Symbol;
        Update1(s);
        return 1;
      }
    } while (--i);
    if (hi >= scale) return -1;  // no room for the escape: not a sound stream
    rc.Decode(hi, scale - hi);
    MaskAllOf(minContext_);
  } else {
    TState* s = OneState(minContext_);
    PrefetchNext(s);  // a binary context most likely predicts right
    std::uint16_t& bs = BinSumm();
    if (!rc.BeginShift(kTotBits)) return -1;
    if (rc.Below(bs)) {
      rc.Decode(0, bs);
      symbol = s->Symbol;
      UpdateBin(s, bs);
      return 1;
    }
    rc.Decode(bs, kBinScale - bs);
    EscapeBin(s, bs);
  }
  TState* candidates[256];
  for (;;) {
    const unsigned numMasked = minContext_->NumStats;
    if (!EscapeToSuffix()) return 0;
    Prefetch(CtxAt(minContext_->Suffix));  // as in the encoder
    std::uint32_t escFreq;
    TSee* see = MakeEscFreq(numMasked, escFreq);
    TState* s = StatsOf(minContext_);
    unsigned n = 0, sum = 0;
    // As in the encoder, without branches on the mask. The symbols are
    // masked here already: if one of them is the symbol, the mask is not
    // looked at again before the next symbol starts a new one.
    const std::uint8_t stamp = escCount_;
    for (unsigned i = minContext_->NumStats; i; --i, ++s) {
      const unsigned sym = s->Symbol;
      const unsigned open = charMask_[sym] != stamp;
      candidates[n] = s;
      n += open;
      sum += s->Freq & (0u - open);
      charMask_[sym] = stamp;
    }
    const std::uint32_t total = sum + escFreq;
    if (!rc.Begin(total)) return -1;
    if (rc.Below(sum)) {
      unsigned hi = 0;
      unsigned k = 0;
      while (!rc.Below(hi += candidates[k]->Freq)) ++k;
      TState* found = candidates[k];
      rc.Decode(hi - found->Freq, found->Freq);
      SeeHit(see->Summ, see->Shift, see->Count);
      symbol = found->Symbol;
      Update2(found);
      return 1;
    }
    rc.Decode(sum, escFreq);
    see->Summ = static_cast<std::uint16_t>(see->Summ + total);
  }
}

void TPpmdModel::Encode(const std::uint8_t* source, std::size_t length, int order, TPpmdOutput& out) {
  StartModel(order);
  TPpmdRangeEncoder rc(out);
  for (std::size_t i = 0; i <= length; ++i) {
    symbolIndex_ = static_cast<std::int64_t>(i);
    if (!EncodeSymbol(rc, i < length ? source[i] : -1))
      throw Exception("PPMCompressBuffer - range coder overflow");
  }
  rc.Flush();
}

std::size_t TPpmdModel::Decode(const std::uint8_t* source, std::size_t length, int order,
                               std::uint8_t* destination, std::size_t room, bool& ok) {
  ok = false;
  StartModel(order);
  TPpmdRangeDecoder rc(source, length);
  std::size_t produced = 0;
  for (;;) {
    std::uint8_t symbol = 0;
    symbolIndex_ = static_cast<std::int64_t>(produced);
    const int result = DecodeSymbol(rc, symbol);
    if (result < 0 || rc.Overrun()) return produced;
    if (result == 0) {
      ok = rc.AtSoundEnd();
      return produced;
    }
    if (produced == room) return produced;
    destination[produced++] = symbol;
  }
}

TPpmdModel& ProcessPpmdModel() {
  static TPpmdModel model;
  return model;
}

}  // namespace bidlark::codec

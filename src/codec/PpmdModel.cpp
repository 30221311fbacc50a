#include "codec/PpmdModel.h"

#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <new>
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

constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kTotBits = kIntBits + kPeriodBits;
constexpr unsigned kInterval = 1u << kIntBits;
constexpr unsigned kBinScale = 1u << kTotBits;
// The deepest chain of contexts CreateSuccessors may walk (orders up to 16).
constexpr unsigned kMaxChain = 64;

std::uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

constexpr std::uint32_t U2B(std::uint32_t units) { return units * kUnitSize; }

// Adaptive binary probabilities move by 1/128 of the distance to the target.
inline unsigned GetMean(unsigned summ) { return (summ + (1u << (kPeriodBits - 2))) >> kPeriodBits; }

}  // namespace

// A context: NumStats symbols seen in it, their total frequency plus the
// escape estimate (SummFreq), the array of their states (Stats) and the
// context one order shorter (Suffix, 0 for the order-0 context). A context
// with one symbol keeps its state in place of SummFreq and Stats.
//
// The same 12 bytes serve as the header of a free block while the block is
// being glued: NumStats is the stamp 0xFFFF, SummFreq the size in units, Stats
// and Suffix the links of the list. Everything that reads units as 16- or
// 32-bit fields goes through this one type.
struct TPpmdModel::TContext {
  std::uint16_t NumStats;
  std::uint16_t SummFreq;
  std::uint32_t Stats;
  std::uint32_t Suffix;
};
static_assert(sizeof(std::uint16_t) * 2 + sizeof(std::uint32_t) * 2 == kUnitSize);
// Two states fill one unit; the state of a one-symbol context fits in place
// of SummFreq and Stats.
static_assert(6 * 2 == kUnitSize);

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

inline TPpmdModel::TContext* TPpmdModel::UnitAt(std::uint32_t ref) const {
  return reinterpret_cast<TContext*>(base_ + ref);
}
inline TPpmdModel::TContext* TPpmdModel::Ctx(std::uint32_t ref) const {
  return ref ? reinterpret_cast<TContext*>(base_ + ref) : nullptr;
}
inline TPpmdModel::TState* TPpmdModel::StatsOf(const TContext* c) const {
  return reinterpret_cast<TState*>(base_ + c->Stats);
}
inline TPpmdModel::TContext* TPpmdModel::SuffixOf(const TContext* c) const { return Ctx(c->Suffix); }
inline TPpmdModel::TState* TPpmdModel::OneState(TContext* c) {
  return reinterpret_cast<TState*>(reinterpret_cast<std::uint8_t*>(c) + 2);
}

TPpmdModel::TPpmdModel() {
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
  // Binary contexts are told apart by how many symbols their suffix has.
  ns2BSIndx_[0] = 2 * 0;
  ns2BSIndx_[1] = 2 * 1;
  std::memset(ns2BSIndx_ + 2, 2 * 2, 9);
  std::memset(ns2BSIndx_ + 11, 2 * 3, 256 - 11);
  // SEE rows by the number of symbols still possible: 1, 2, 3, then in
  // runs growing by one.
  for (i = 0; i < 3; ++i) ns2Indx_[i] = static_cast<std::uint8_t>(i);
  unsigned m = i, step = 1;
  for (k = 1; i < 256; ++i) {
    ns2Indx_[i] = static_cast<std::uint8_t>(m);
    if (--k == 0) {
      k = ++step;
      ++m;
    }
  }
  // Whether the previous symbol had its high bits set (letters vs. the rest).
  std::memset(hb2Flag_, 0, 0x40);
  std::memset(hb2Flag_ + 0x40, 0x08, 0x100 - 0x40);
  dummySee_.Shift = kPeriodBits;
}

TPpmdModel::~TPpmdModel() = default;

bool TPpmdModel::Reserve(std::uint32_t bytes) {
  if (memory_ && size_ == bytes) return true;
  memory_.reset();
  base_ = nullptr;
  size_ = 0;
  if (bytes < 64 * 1024) return false;
  // The guard unit after the heap is the head of the list GlueFreeBlocks
  // builds. Zeroed once so that the model never sees stale bytes of other
  // owners.
  memory_.reset(new (std::nothrow) std::uint8_t[kHeapOffset + static_cast<std::size_t>(bytes) + kUnitSize]());
  if (!memory_) return false;
  base_ = memory_.get();
  heapStart_ = base_ + kHeapOffset;
  size_ = bytes;
  return true;
}

// ---- Sub-allocator ---------------------------------------------------------

void TPpmdModel::InitSubAllocator() {
  std::memset(freeList_, 0, sizeof freeList_);
  text_ = heapStart_;
  hiUnit_ = heapStart_ + size_;
  std::uint32_t diff = kUnitSize * (size_ / 8 / kUnitSize * 7);
  loUnit_ = unitsStart_ = hiUnit_ - diff;
  glueCount_ = 0;
}

inline void TPpmdModel::InsertNode(void* p, unsigned indx) {
  auto* node = static_cast<TContext*>(p);
  node->Stats = freeList_[indx];
  freeList_[indx] = Ref(p);
}

inline void* TPpmdModel::RemoveNode(unsigned indx) {
  TContext* node = UnitAt(freeList_[indx]);
  freeList_[indx] = node->Stats;
  return node;
}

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

// Merges free blocks that lie next to each other and files them again by
// size. All free blocks go into one list (the last taken first), each is
// stamped; then every block swallows the stamped blocks right after it.
void TPpmdModel::GlueFreeBlocks() {
  auto* head = reinterpret_cast<TContext*>(heapStart_ + size_);
  const std::uint32_t headRef = Ref(head);
  head->Stats = head->Suffix = headRef;
  // The gap between LoUnit and HiUnit is not a block; its first byte stops
  // a merge that would run into it.
  if (loUnit_ != hiUnit_) *loUnit_ = 0;

  for (unsigned i = 0; i < kNumIndexes; ++i) {
    while (freeList_[i]) {
      auto* p = static_cast<TContext*>(RemoveNode(i));
      p->Suffix = headRef;
      p->Stats = head->Stats;
      UnitAt(head->Stats)->Suffix = Ref(p);
      head->Stats = Ref(p);
      p->NumStats = 0xFFFF;
      p->SummFreq = indx2Units_[i];
    }
  }
  for (std::uint32_t r = head->Stats; r != headRef; r = UnitAt(r)->Stats) {
    TContext* p = UnitAt(r);
    for (;;) {
      auto* p1 = reinterpret_cast<TContext*>(reinterpret_cast<std::uint8_t*>(p) + U2B(p->SummFreq));
      if (p1->NumStats != 0xFFFF || static_cast<unsigned>(p->SummFreq) + p1->SummFreq >= 0x10000) break;
      UnitAt(p1->Suffix)->Stats = p1->Stats;
      UnitAt(p1->Stats)->Suffix = p1->Suffix;
      p->SummFreq = static_cast<std::uint16_t>(p->SummFreq + p1->SummFreq);
    }
  }
  while (head->Stats != headRef) {
    TContext* p = UnitAt(head->Stats);
    UnitAt(p->Suffix)->Stats = p->Stats;
    UnitAt(p->Stats)->Suffix = p->Suffix;
    unsigned sz = p->SummFreq;
    auto* b = reinterpret_cast<std::uint8_t*>(p);
    for (; sz > 128; sz -= 128, b += U2B(128)) InsertNode(b, kNumIndexes - 1);
    unsigned i = units2Indx_[sz - 1];
    if (indx2Units_[i] != sz) {
      unsigned k = sz - indx2Units_[--i];
      InsertNode(b + U2B(sz - k), k - 1);
    }
    InsertNode(b, i);
  }
}

void* TPpmdModel::AllocUnitsRare(unsigned indx) {
  if (glueCount_ == 0) {
    glueCount_ = 255;
    GlueFreeBlocks();
    if (freeList_[indx]) return RemoveNode(indx);
  }
  unsigned i = indx;
  do {
    if (++i == kNumIndexes) {
      --glueCount_;
      std::uint32_t bytes = U2B(indx2Units_[indx]);
      if (static_cast<std::size_t>(unitsStart_ - text_) > bytes) return unitsStart_ -= bytes;
      return nullptr;
    }
  } while (!freeList_[i]);
  void* block = RemoveNode(i);
  SplitBlock(block, i, indx);
  return block;
}

inline void* TPpmdModel::AllocUnits(unsigned nu) {
  unsigned indx = units2Indx_[nu - 1];
  if (freeList_[indx]) return RemoveNode(indx);
  void* block = loUnit_;
  std::uint32_t bytes = U2B(indx2Units_[indx]);
  if (static_cast<std::size_t>(hiUnit_ - loUnit_) >= bytes) {
    loUnit_ += bytes;
    return block;
  }
  return AllocUnitsRare(indx);
}

inline void* TPpmdModel::AllocContext() {
  if (hiUnit_ != loUnit_) return hiUnit_ -= kUnitSize;
  if (freeList_[0]) return RemoveNode(0);
  return AllocUnitsRare(0);
}

void* TPpmdModel::ExpandUnits(void* oldPtr, unsigned oldNU) {
  unsigned i0 = units2Indx_[oldNU - 1], i1 = units2Indx_[oldNU];
  if (i0 == i1) return oldPtr;
  void* ptr = AllocUnits(oldNU + 1);
  if (ptr) {
    std::memcpy(ptr, oldPtr, U2B(oldNU));
    InsertNode(oldPtr, i0);
  }
  return ptr;
}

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
  escCount_ = 1;
  maxOrder_ = maxOrder;
  restarts_ = 0;
  RestartModel();
}

void TPpmdModel::RestartModel() {
  std::memset(charMask_, 0, sizeof charMask_);
  InitSubAllocator();
  initRL_ = -(maxOrder_ < 12 ? maxOrder_ : 12) - 1;
  auto* mc = static_cast<TContext*>(AllocContext());
  minContext_ = maxContext_ = mc;
  mc->Suffix = 0;
  orderFall_ = maxOrder_;
  mc->NumStats = 256;
  mc->SummFreq = 256 + 1;
  auto* s = static_cast<TState*>(AllocUnits(256 / 2));
  mc->Stats = Ref(s);
  foundState_ = s;
  for (unsigned i = 0; i < 256; ++i) {
    s[i].Symbol = static_cast<std::uint8_t>(i);
    s[i].Freq = 1;
    s[i].SetSuccessor(0);
  }
  // Above the order-0 context, one single-symbol context per order, as if
  // the text were preceded by zero bytes; coding starts in the highest.
  TContext* pc = mc;
  TState* up = &s[0];
  for (int order = 1; order <= maxOrder_; ++order) {
    auto* c = static_cast<TContext*>(AllocContext());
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
  minContext_ = maxContext_ = pc;
  orderFall_ = 0;
  runLength_ = initRL_;
  prevSuccess_ = 0;
  for (unsigned i = 0; i < 128; ++i) {
    for (unsigned k = 0; k < 8; ++k) {
      auto v = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
      for (unsigned m = 0; m < 64; m += 8) binSumm_[i][k + m] = v;
    }
  }
  {
    extern std::uint16_t g_xns[2][257];
    for (unsigned i = 0; i < 128; ++i)
      for (unsigned ps = 0; ps < 2; ++ps)
        for (unsigned ns = 1; ns <= 256; ++ns) {
          auto v = static_cast<std::uint16_t>(kBinScale - g_xns[ps][ns] / (i + 2));
          binX_[i][ps][0][ns] = binX_[i][ps][1][ns] = v;
        }
  }
  for (unsigned i = 0; i < 25; ++i) {
    for (unsigned k = 0; k < 16; ++k) {
      see_[i][k].Shift = kPeriodBits - 4;
      static int seeA = getenv("SEEA") ? atoi(getenv("SEEA")) : 5, seeB = getenv("SEEB") ? atoi(getenv("SEEB")) : 10;
      see_[i][k].Summ = static_cast<std::uint16_t>((seeA * i + seeB) << see_[i][k].Shift);
      see_[i][k].Count = 4;
    }
  }
}

// Builds the contexts for the current symbol that do not exist yet: walks
// down the suffixes of MinContext while their state for the symbol still
// points into the text, then creates one single-symbol context per level,
// each predicting the symbol that followed in the text. p1, when given, is
// the state of the symbol in MinContext's suffix.
TPpmdModel::TContext* TPpmdModel::CreateSuccessors(bool skip, TState* p1) {
  TContext* pc = minContext_;
  const std::uint32_t upBranch = foundState_->Successor();
  const std::uint8_t symbol = foundState_->Symbol;
  TState* ps[kMaxChain];
  unsigned n = 0;
  TState* p;
  if (!skip) {
    ps[n++] = foundState_;
    if (!pc->Suffix) goto noLoop;
  }
  if (p1) {
    p = p1;
    pc = UnitAt(pc->Suffix);
    goto loopEntry;
  }
  do {
    pc = UnitAt(pc->Suffix);
    if (pc->NumStats != 1) {
      p = StatsOf(pc);
      while (p->Symbol != symbol) ++p;
    } else {
      p = OneState(pc);
    }
  loopEntry:
    if (p->Successor() != upBranch) {
      pc = UnitAt(p->Successor());
      break;
    }
    if (n == kMaxChain) return nullptr;
    ps[n++] = p;
  } while (pc->Suffix);
noLoop:
  if (n == 0) return pc;

  TState up;
  up.Symbol = base_[upBranch];
  up.SetSuccessor(upBranch + 1);
  if (pc->NumStats != 1) {
    p = StatsOf(pc);
    while (p->Symbol != up.Symbol) ++p;
    std::uint32_t cf = p->Freq - 1u;
    std::uint32_t s0 = pc->SummFreq - pc->NumStats - cf;
    extern int g_hyp;
    if (g_hyp & 128) up.Freq = static_cast<std::uint8_t>(
        1 + ((2 * cf <= s0 || s0 == 0) ? (5 * cf > s0) : ((cf + 2 * s0 - 3) / s0)));
    else up.Freq = static_cast<std::uint8_t>(
        1 + ((2 * cf <= s0 || s0 == 0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
  } else {
    up.Freq = OneState(pc)->Freq;
  }
  do {
    auto* c1 = static_cast<TContext*>(AllocContext());
    if (!c1) return nullptr;
    c1->NumStats = 1;
    *OneState(c1) = up;
    c1->Suffix = Ref(pc);
    ps[--n]->SetSuccessor(Ref(c1));
    pc = c1;
  } while (n);
  return pc;
}

// After a symbol was coded: credits it in the suffix of the context it was
// found in, adds it to every context it escaped from (with a frequency
// inherited from the context it was found in), and moves to the context of
// the next symbol, building it when needed.
extern int g_hyp;
void TPpmdModel::UpdateModel() {
  const TState fs = *foundState_;
  TState* p = nullptr;
  TContext* pc;
  std::uint32_t fsSuccessor;
  std::uint32_t successor;
  unsigned ns;
  std::uint32_t s0;

  if (fs.Freq < kMaxFreq / 4 && (pc = SuffixOf(minContext_)) != nullptr) {
    if (pc->NumStats != 1) {
      p = StatsOf(pc);
      if (p->Symbol != fs.Symbol) {
        do {
          ++p;
        } while (p->Symbol != fs.Symbol);
        if (p[0].Freq >= p[-1].Freq) {
          std::swap(p[0], p[-1]);
          --p;
        }
      }
      if (!(g_hyp & 4) && p->Freq < kMaxFreq - 9) {
        int inc = (g_hyp & 8) ? 1 : 2;
        p->Freq += inc;
        pc->SummFreq += inc;
      }
    } else {
      p = OneState(pc);
      p->Freq += (p->Freq < 32);
    }
  }

  if (!orderFall_) {
    minContext_ = maxContext_ = CreateSuccessors(true, p);
    foundState_->SetSuccessor(minContext_ ? Ref(minContext_) : 0);
    if (!minContext_) goto restart;
    return;
  }

  *text_++ = fs.Symbol;
  successor = Ref(text_);
  if (text_ >= unitsStart_) goto restart;

  fsSuccessor = fs.Successor();
  if (fsSuccessor) {
    if (fsSuccessor <= Ref(text_)) {
      TContext* c = CreateSuccessors(false, p);
      if (!c) goto restart;
      fsSuccessor = Ref(c);
    }
    if (!--orderFall_) {
      successor = fsSuccessor;
      text_ -= (maxContext_ != minContext_);
    }
  } else {
    foundState_->SetSuccessor(successor);
    fsSuccessor = Ref(minContext_);
  }

  ns = minContext_->NumStats;
  s0 = minContext_->SummFreq - ns - (fs.Freq - 1u);
  for (pc = maxContext_; pc != minContext_; pc = UnitAt(pc->Suffix)) {
    unsigned ns1 = pc->NumStats;
    if (ns1 != 1) {
      if ((ns1 & 1) == 0) {
        void* stats = ExpandUnits(StatsOf(pc), ns1 >> 1);
        if (!stats) goto restart;
        pc->Stats = Ref(stats);
      }
      if (g_hyp & 16) pc->SummFreq = static_cast<std::uint16_t>(pc->SummFreq + (3 * ns1 - 1 < ns));
      else pc->SummFreq = static_cast<std::uint16_t>(
          pc->SummFreq + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (pc->SummFreq <= 8 * ns1)));
    } else {
      auto* st = static_cast<TState*>(AllocUnits(1));
      if (!st) goto restart;
      *st = *OneState(pc);
      pc->Stats = Ref(st);
      if (st->Freq < kMaxFreq / 4 - 1)
        st->Freq = static_cast<std::uint8_t>(st->Freq * 2);
      else
        st->Freq = kMaxFreq - 4;
      pc->SummFreq = static_cast<std::uint16_t>(st->Freq + initEsc_ + (ns > 3));
    }
    std::uint32_t cf = 2u * fs.Freq * (pc->SummFreq + 6u);
    std::uint32_t sf = s0 + pc->SummFreq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      pc->SummFreq += (g_hyp & 32) ? 4 : 3;
    } else {
      if (g_hyp & 64) cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
      else cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      pc->SummFreq = static_cast<std::uint16_t>(pc->SummFreq + cf);
    }
    TState* added = StatsOf(pc) + ns1;
    added->SetSuccessor(successor);
    added->Symbol = fs.Symbol;
    added->Freq = static_cast<std::uint8_t>(cf);
    pc->NumStats = static_cast<std::uint16_t>(ns1 + 1);
  }
  maxContext_ = minContext_ = UnitAt(fsSuccessor);
  return;

restart:
  RestartModel();
  escCount_ = 1;
  ++restarts_;
}

// Halves the frequencies of MinContext (keeping them sorted, the found state
// first) and drops symbols whose frequency falls to zero.
void TPpmdModel::Rescale() {
  TContext* mc = minContext_;
  TState* stats = StatsOf(mc);
  const unsigned oldNS = mc->NumStats;
  unsigned i = oldNS - 1;
  TState* p = foundState_;
  for (; p != stats; --p) std::swap(p[0], p[-1]);
  stats->Freq += 4;
  mc->SummFreq += 4;
  int escFreq = mc->SummFreq - p->Freq;
  const unsigned adder = (orderFall_ != 0);
  p->Freq = static_cast<std::uint8_t>((p->Freq + adder) >> 1);
  unsigned summ = p->Freq;
  do {
    escFreq -= (++p)->Freq;
    p->Freq = static_cast<std::uint8_t>((p->Freq + adder) >> 1);
    summ += p->Freq;
    if (p[0].Freq > p[-1].Freq) {
      TState tmp = *p;
      TState* p1 = p;
      do {
        p1[0] = p1[-1];
      } while (--p1 != stats && tmp.Freq > p1[-1].Freq);
      *p1 = tmp;
    }
  } while (--i);
  if (p->Freq == 0) {
    do {
      ++i;
    } while ((--p)->Freq == 0);
    escFreq += static_cast<int>(i);
    mc->NumStats = static_cast<std::uint16_t>(mc->NumStats - i);
    if (mc->NumStats == 1) {
      TState tmp = *stats;
      do {
        tmp.Freq = static_cast<std::uint8_t>(tmp.Freq - (tmp.Freq >> 1));
        escFreq >>= 1;
      } while (escFreq > 1);
      InsertNode(stats, units2Indx_[((oldNS + 1) >> 1) - 1]);
      *(foundState_ = OneState(mc)) = tmp;
      return;
    }
  }
  escFreq -= escFreq >> 1;
  mc->SummFreq = static_cast<std::uint16_t>(summ + static_cast<unsigned>(escFreq));
  unsigned n0 = (oldNS + 1) >> 1, n1 = (mc->NumStats + 1u) >> 1;
  if (n0 != n1) mc->Stats = Ref(ShrinkUnits(stats, n0, n1));
  foundState_ = StatsOf(mc);
}

// The escape frequency of MinContext after `numMasked_` of its symbols were
// excluded (diff symbols remain), from the adaptive SEE context chosen by
// how many symbols remain, how they relate to the suffix, how large the
// total frequency is, and the previous symbol's high bits.
extern int g_hyp;
int g_escCall = 0, g_escTarget = -1, g_escValue = 0;
inline TPpmdModel::TSee* TPpmdModel::MakeEscFreq(unsigned diff, std::uint32_t& escFreq) {
  TContext* mc = minContext_;
  const unsigned numStats = mc->NumStats;
  int callNo = g_escCall++;
  TSee* see;
  if (numStats != 256 && mc->Suffix) {
    see = see_[ns2Indx_[diff - 1]] + ((g_hyp & 512) ? 0 : (diff < static_cast<unsigned>(UnitAt(mc->Suffix)->NumStats) - numStats)) +
                ((g_hyp & 1024) ? 0 : 2 * (mc->SummFreq < 11 * numStats)) + ((g_hyp & 2048) ? 0 : 4 * (numMasked_ > diff)) + ((g_hyp & 2) ? 0 : hiBitsFlag_);
    unsigned r = see->Summ >> see->Shift;
    see->Summ = static_cast<std::uint16_t>(see->Summ - r);
    escFreq = r + (r == 0);
  } else {
    escFreq = 1;
    see = &dummySee_;
  }
  if (getenv("PPMTRACE")) { unsigned tot = 0, um = 0; TState* st = StatsOf(mc); for (unsigned q = 0; q < numStats; ++q) { tot += st[q].Freq; if (charMask_[st[q].Symbol] != escCount_) um += st[q].Freq; }
    fprintf(stderr, "esc call=%d ns=%u diff=%u masked=%u summ=%u esc=%u cell=%d sumf=%u unmasked=%u sfxns=%u\n", callNo, numStats, diff, numMasked_, mc->SummFreq, escFreq, see == &dummySee_ ? -1 : (int)(see - &see_[0][0]), tot, um, mc->Suffix ? UnitAt(mc->Suffix)->NumStats : 0); }
  if (callNo == g_escTarget) escFreq = g_escValue;
  return see;
}

inline void SeeUpdate(std::uint16_t& summ, std::uint8_t& shift, std::uint8_t& count) {
  if (shift < kPeriodBits && --count == 0) {
    summ = static_cast<std::uint16_t>(summ * 2);
    count = static_cast<std::uint8_t>(3 << shift++);
  }
}

std::uint16_t* g_ibe = kInitBinEsc; int g_hyp = getenv("HYP") ? atoi(getenv("HYP")) : 0; std::uint16_t g_xns[2][257];
struct XnsInit { XnsInit() { for (int ps = 0; ps < 2; ++ps) for (int ns = 1; ns <= 256; ++ns) { int k = ps + (ns == 1 ? 0 : ns == 2 ? 2 : ns <= 11 ? 4 : 6); g_xns[ps][ns] = kInitBinEsc[k]; char n[32]; snprintf(n, 32, "X%d_%d", ps, ns); if (getenv(n)) g_xns[ps][ns] = (std::uint16_t)atoi(getenv(n)); } } }; struct InitEnv { InitEnv() { for (int k = 0; k < 8; ++k) { char n[8]; snprintf(n, 8, "IBE%d", k); if (getenv(n)) kInitBinEsc[k] = (std::uint16_t)strtol(getenv(n), nullptr, 0); } } } g_initEnv; XnsInit g_xnsInit; int g_ovN = 0; int g_ovIdx[16]; std::uint16_t g_ovVal[16]; int g_dbgE = 1, g_dbgECount = 0, g_dbgETarget = -1; int g_dbgCount = 0; int g_dbgTarget = -1; int g_dbgValue = 0;
inline std::uint16_t& TPpmdModel::BinSummFor(TContext* mc) {
  TState* rs = OneState(mc);
  { int callNo = g_dbgCount++; if (callNo == g_dbgTarget) { static std::uint16_t v; v = static_cast<std::uint16_t>(g_dbgValue); return v; }
    extern int g_ovN; extern int g_ovIdx[16]; extern std::uint16_t g_ovVal[16];
    for (int q = 0; q < g_ovN; ++q) if (g_ovIdx[q] == callNo) { static std::uint16_t t; t = g_ovVal[q]; return t; } }
  hiBitsFlag_ = hb2Flag_[foundState_->Symbol];
  const TContext* suffix = SuffixOf(mc);
  unsigned suffixStats = suffix ? suffix->NumStats : 256u;
  extern int g_hyp;
  unsigned idx;
  if (g_hyp & 1) idx = prevSuccess_ + ns2BSIndx_[suffixStats - 1] + ((runLength_ >> 26) & 0x20);
  else idx = prevSuccess_ + ns2BSIndx_[suffixStats - 1] + hiBitsFlag_ + 2 * hb2Flag_[rs->Symbol] + ((runLength_ >> 26) & 0x20);
  if (g_hyp & 256) {
    std::uint16_t& c = binX_[rs->Freq - 1][prevSuccess_][(runLength_ >> 26) & 1 ? 1 : 0][suffixStats];
    if (getenv("PPMTRACE")) fprintf(stderr, "bin sym=%02x freq=%u sfx=%u ps=%u val=%u rl=%d of=%d\n", rs->Symbol, rs->Freq, suffixStats, prevSuccess_, c, runLength_, orderFall_);
    return c;
  }
  if (getenv("PPMTRACE")) fprintf(stderr, "bin sym=%02x freq=%u sfx=%u idx=%u val=%u rl=%d of=%d\n", rs->Symbol, rs->Freq, suffixStats, idx, binSumm_[rs->Freq-1][idx], runLength_, orderFall_);
  return binSumm_[rs->Freq - 1][idx];
}

inline void TPpmdModel::Update1(TState* p) {
  foundState_ = p;
  p->Freq += 4;
  minContext_->SummFreq += 4;
  if (p[0].Freq > p[-1].Freq) {
    std::swap(p[0], p[-1]);
    foundState_ = --p;
    if (p->Freq > kMaxFreq) Rescale();
  }
}

inline void TPpmdModel::Update2(TState* p) {
  foundState_ = p;
  p->Freq += 4;
  minContext_->SummFreq += 4;
  if (p->Freq > kMaxFreq) Rescale();
  if (++escCount_ == 0) {
    std::memset(charMask_, 0, sizeof charMask_);
    escCount_ = 1;
  }
  runLength_ = initRL_;
}

// After a symbol: at the highest order with its successor built, simply move
// there; otherwise update the model.
inline void TPpmdModel::NextContext() {
  std::uint32_t successor = foundState_->Successor();
  if (!orderFall_ && successor > Ref(text_)) {
    minContext_ = maxContext_ = UnitAt(successor);
  } else {
    UpdateModel();
  }
}

// ---- Encoding --------------------------------------------------------------

inline void TPpmdModel::EncodeSymbol1(TPpmdRangeEncoder& rc, int symbol) {
  TContext* mc = minContext_;
  TState* p = StatsOf(mc);
  const std::uint32_t scale = mc->SummFreq;
  if (p->Symbol == symbol) {
    rc.Encode(0, p->Freq, scale);
    prevSuccess_ = (2u * p->Freq > scale);
    runLength_ += static_cast<int>(prevSuccess_);
    foundState_ = p;
    p->Freq += 4;
    mc->SummFreq += 4;
    if (p->Freq > kMaxFreq) Rescale();
    return;
  }
  prevSuccess_ = 0;
  std::uint32_t lo = p->Freq;
  unsigned i = mc->NumStats - 1u;
  while ((++p)->Symbol != symbol) {
    lo += p->Freq;
    if (--i == 0) {
      hiBitsFlag_ = hb2Flag_[foundState_->Symbol];
      rc.Encode(lo, scale - lo, scale);
      charMask_[p->Symbol] = escCount_;
      i = (numMasked_ = mc->NumStats) - 1u;
      foundState_ = nullptr;
      do {
        charMask_[(--p)->Symbol] = escCount_;
      } while (--i);
      return;
    }
  }
  rc.Encode(lo, p->Freq, scale);
  Update1(p);
}

inline void TPpmdModel::EncodeSymbol2(TPpmdRangeEncoder& rc, int symbol) {
  TContext* mc = minContext_;
  const unsigned diff = mc->NumStats - numMasked_;
  std::uint32_t escFreq;
  TSee* see = MakeEscFreq(diff, escFreq);
  TState* s = StatsOf(mc);
  TState* const end = s + mc->NumStats;
  std::uint32_t lo = 0;
  unsigned left = diff;
  for (; left && s != end; ++s) {
    const unsigned sym = s->Symbol;
    if (charMask_[sym] == escCount_) continue;
    if (static_cast<int>(sym) == symbol) {
      TState* found = s;
      std::uint32_t total = lo + s->Freq;
      for (--left, ++s; left && s != end; ++s) {
        if (charMask_[s->Symbol] == escCount_) continue;
        total += s->Freq;
        --left;
      }
      rc.Encode(lo, found->Freq, total + escFreq);
      SeeUpdate(see->Summ, see->Shift, see->Count);
      Update2(found);
      return;
    }
    charMask_[sym] = escCount_;
    lo += s->Freq;
    --left;
  }
  const std::uint32_t total = lo + escFreq;
  rc.Encode(lo, escFreq, total);
  see->Summ = static_cast<std::uint16_t>(see->Summ + total);
  numMasked_ = mc->NumStats;
}

inline void TPpmdModel::EncodeBinSymbol(TPpmdRangeEncoder& rc, int symbol) {
  TContext* mc = minContext_;
  TState* rs = OneState(mc);
  std::uint16_t& bs = BinSummFor(mc);
  if (rs->Symbol == symbol) {
    rc.EncodeShift(0, bs, kTotBits);
    bs = static_cast<std::uint16_t>(bs + kInterval - GetMean(bs));
    foundState_ = rs;
    rs->Freq += (rs->Freq < 128);
    prevSuccess_ = 1;
    ++runLength_;
  } else {
    rc.EncodeShift(bs, kBinScale - bs, kTotBits);
    bs = static_cast<std::uint16_t>(bs - GetMean(bs));
    initEsc_ = kExpEscape[bs >> 10];
    numMasked_ = 1;
    charMask_[rs->Symbol] = escCount_;
    prevSuccess_ = 0;
    foundState_ = nullptr;
  }
}

void TPpmdModel::Encode(const std::uint8_t* source, std::size_t length, int order, TPpmdOutput& out) {
  StartModel(order);
  TPpmdRangeEncoder rc(out);
  for (std::size_t pos = 0;; ++pos) {
    const int symbol = pos < length ? source[pos] : -1;  // -1: the end symbol, found nowhere
    if (minContext_->NumStats != 1)
      EncodeSymbol1(rc, symbol);
    else
      EncodeBinSymbol(rc, symbol);
    while (!foundState_) {
      if (rc.Range() == 0) throw bidlark::Exception("PPM coder - range exhausted");
      rc.Normalize();
      do {
        ++orderFall_;
        minContext_ = SuffixOf(minContext_);
        if (!minContext_) {
          rc.Flush();
          return;
        }
      } while (minContext_->NumStats <= numMasked_);
      EncodeSymbol2(rc, symbol);
    }
    if (getenv("PPMTRACE")) fprintf(stderr, "enc[%zu]=%02x ctxNS=%u of=%d outpos=%zu\n", pos, foundState_->Symbol, minContext_->NumStats, orderFall_, out.Position());
    NextContext();
    if (rc.Range() == 0) throw bidlark::Exception("PPM coder - range exhausted");
    rc.Normalize();
  }
}

// ---- Decoding --------------------------------------------------------------

inline bool TPpmdModel::DecodeSymbol1(TPpmdRangeDecoder& rc) {
  TContext* mc = minContext_;
  TState* p = StatsOf(mc);
  const std::uint32_t scale = mc->SummFreq;
  const std::uint32_t count = rc.GetThreshold(scale);
  if (count >= scale) return false;
  if (getenv("PPMTRACE2")) { fprintf(stderr, "sym1 ns=%u scale=%u count=%u :", mc->NumStats, scale, count); std::uint32_t acc = 0; for (unsigned q = 0; q < mc->NumStats; ++q) { TState* t = StatsOf(mc) + q; if (t->Freq > 1 || mc->NumStats < 20) fprintf(stderr, " %02x:%u@%u", t->Symbol, t->Freq, acc); acc += t->Freq; } fprintf(stderr, "\n"); }
  std::uint32_t hi = p->Freq;
  if (count < hi) {
    rc.Decode(0, hi);
    prevSuccess_ = (2 * hi > scale);
    runLength_ += static_cast<int>(prevSuccess_);
    foundState_ = p;
    p->Freq = static_cast<std::uint8_t>(hi + 4);
    mc->SummFreq += 4;
    if (hi + 4 > kMaxFreq) Rescale();
    return true;
  }
  prevSuccess_ = 0;
  unsigned i = mc->NumStats - 1u;
  while ((hi += (++p)->Freq) <= count) {
    if (--i == 0) {
      hiBitsFlag_ = hb2Flag_[foundState_->Symbol];
      rc.Decode(hi, scale - hi);
      charMask_[p->Symbol] = escCount_;
      i = (numMasked_ = mc->NumStats) - 1u;
      foundState_ = nullptr;
      do {
        charMask_[(--p)->Symbol] = escCount_;
      } while (--i);
      return true;
    }
  }
  rc.Decode(hi - p->Freq, p->Freq);
  Update1(p);
  return true;
}

inline bool TPpmdModel::DecodeSymbol2(TPpmdRangeDecoder& rc) {
  TContext* mc = minContext_;
  const unsigned diff = mc->NumStats - numMasked_;
  std::uint32_t escFreq;
  TSee* see = MakeEscFreq(diff, escFreq);
  TState* ps[256];
  unsigned n = 0;
  std::uint32_t hi = 0;
  TState* s = StatsOf(mc);
  TState* const end = s + mc->NumStats;
  for (; n < diff && s != end; ++s) {
    if (charMask_[s->Symbol] == escCount_) continue;
    hi += s->Freq;
    ps[n++] = s;
  }
  const std::uint32_t scale = hi + escFreq;
  const std::uint32_t count = rc.GetThreshold(scale);
  if (count >= scale) return false;
  if (count < hi) {
    unsigned k = 0;
    std::uint32_t acc = ps[0]->Freq;
    while (acc <= count) acc += ps[++k]->Freq;
    TState* p = ps[k];
    rc.Decode(acc - p->Freq, p->Freq);
    SeeUpdate(see->Summ, see->Shift, see->Count);
    Update2(p);
    return true;
  }
  rc.Decode(hi, escFreq);
  for (unsigned k = 0; k < n; ++k) charMask_[ps[k]->Symbol] = escCount_;
  see->Summ = static_cast<std::uint16_t>(see->Summ + scale);
  numMasked_ = mc->NumStats;
  return true;
}

inline bool TPpmdModel::DecodeBinSymbol(TPpmdRangeDecoder& rc) {
  TContext* mc = minContext_;
  TState* rs = OneState(mc);
  std::uint16_t& bs = BinSummFor(mc);
  const std::uint32_t count = rc.GetThresholdShift(kTotBits);
  if (count >= kBinScale) return false;
  if (count < bs) {
    rc.Decode(0, bs);
    bs = static_cast<std::uint16_t>(bs + kInterval - GetMean(bs));
    foundState_ = rs;
    rs->Freq += (rs->Freq < 128);
    prevSuccess_ = 1;
    ++runLength_;
  } else {
    rc.Decode(bs, kBinScale - bs);
    bs = static_cast<std::uint16_t>(bs - GetMean(bs));
    initEsc_ = kExpEscape[bs >> 10];
    numMasked_ = 1;
    charMask_[rs->Symbol] = escCount_;
    prevSuccess_ = 0;
    foundState_ = nullptr;
  }
  return true;
}

std::size_t TPpmdModel::Decode(const std::uint8_t* source, std::size_t length, int order,
                               std::uint8_t* destination, std::size_t room, bool& ok) {
  ok = false;
  StartModel(order);
  TPpmdRangeDecoder rc(source, length);
  std::uint8_t* out = destination;
  std::uint8_t* const outEnd = destination + room;
  for (;;) {
    if (rc.Overrun() || rc.Range() == 0) break;
    if (!(minContext_->NumStats != 1 ? DecodeSymbol1(rc) : DecodeBinSymbol(rc))) break;
    while (!foundState_) {
      rc.Normalize();
      do {
        ++orderFall_;
        minContext_ = SuffixOf(minContext_);
        if (!minContext_) {
          ok = !rc.Overrun() && rc.Remaining() == 0;
          return static_cast<std::size_t>(out - destination);
        }
      } while (minContext_->NumStats <= numMasked_);
      if (rc.Overrun() || rc.Range() == 0 || !DecodeSymbol2(rc)) return static_cast<std::size_t>(out - destination);
    }
    if (out == outEnd) break;
    *out++ = foundState_->Symbol;
    if (getenv("PPMTRACE")) fprintf(stderr, "out[%zu]=%02x ctxNS=%u of=%d\n", (size_t)(out - destination - 1), foundState_->Symbol, minContext_->NumStats, orderFall_);
    NextContext();
    rc.Normalize();
  }
  return static_cast<std::size_t>(out - destination);
}

TPpmdModel& ProcessPpmdModel() {
  static TPpmdModel model;
  return model;
}

}  // namespace bidlark::codec

#pragma once
// Reporting of benchmark results as ratios against a peer measured in the
// same run.

#include <chrono>
#include <cstdio>
#include <string>

namespace bidlark::bench {

// Prints "RATIO <name> ours/<peer> = <x.xx>". ours and peer are measured in
// one unit; for times a ratio below 1 means we are faster, for throughputs
// the caller passes the throughputs and says so in the name.
inline void printRatio(const std::string& name, const std::string& peer, double ours, double peerValue) {
  double ratio = peerValue > 0 ? ours / peerValue : 0.0;
  std::printf("RATIO %s ours/%s = %.2f\n", name.c_str(), peer.c_str(), ratio);
  std::fflush(stdout);
}

// Wall-clock seconds of one call of fn.
template <typename Fn>
double timeSeconds(Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of `runs` timings of fn, each run preceded by setup().
template <typename Setup, typename Fn>
double bestOf(int runs, Setup&& setup, Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    setup();
    double t = timeSeconds(fn);
    if (t < best) best = t;
  }
  return best;
}

}  // namespace bidlark::bench

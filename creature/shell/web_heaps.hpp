#pragma once
// The JavaScript heaps of the creature's web processes. By default a heap
// collects after 32 MB of new objects however little it keeps: the living
// page's sat at 40-48 MB holding about 9 MB, and a smaller cycle kept it near
// 15 MB for the same collection time.
namespace quorvel::shell {

inline constexpr const char* kHeapCycleVariable = "JSC_largeHeapSize";
inline constexpr const char* kHeapCycleBytes = "8388608";

// The smaller cycle for the web processes, unless the user set one.
void settle_web_heaps();

}  // namespace quorvel::shell

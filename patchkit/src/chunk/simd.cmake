# Each BLAKE3 SIMD level is compiled for its own instruction set; the run-time dispatch calls a
# level only on a CPU that has it. These files include nothing but intrinsics and our own
# internal-linkage helpers, and skip the precompiled header: an inline function from a shared
# header, built here with wider instructions, could be the copy the linker keeps for everyone.
set(blake3_simd_dir ${CMAKE_CURRENT_LIST_DIR})
set_source_files_properties(${blake3_simd_dir}/blake3_sse41.cpp PROPERTIES
  COMPILE_OPTIONS "-msse4.1" SKIP_PRECOMPILE_HEADERS ON)
set_source_files_properties(${blake3_simd_dir}/blake3_avx2.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx2" SKIP_PRECOMPILE_HEADERS ON)
set_source_files_properties(${blake3_simd_dir}/blake3_avx512.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx512f;-mavx512vl" SKIP_PRECOMPILE_HEADERS ON)

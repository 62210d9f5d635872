# LLVM's linker where the toolchain can use it: the sanitized test programs carry
# large debug sections, and the default linker spends about twice as long on them.
# VELKOR_LINKER=default keeps the compiler's own choice.
set(VELKOR_LINKER "lld" CACHE STRING "Linker for -fuse-ld (lld, gold, mold) or 'default'")
if(NOT VELKOR_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${VELKOR_LINKER}" VELKOR_HAVE_LINKER_${VELKOR_LINKER})
  if(VELKOR_HAVE_LINKER_${VELKOR_LINKER})
    add_link_options(-fuse-ld=${VELKOR_LINKER})
  else()
    message(STATUS "Linker ${VELKOR_LINKER} not usable here; the compiler's default links")
  endif()
endif()

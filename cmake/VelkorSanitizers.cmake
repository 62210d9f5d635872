# Sanitizers apply to the whole build so that every library and test agrees.
if(VELKOR_SANITIZE)
  string(REPLACE ";" "," _velkor_san "${VELKOR_SANITIZE}")
  add_compile_options(-fsanitize=${_velkor_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_velkor_san})
endif()

# The fuzzers are guided by coverage, so the libraries they call must carry the
# coverage hooks too, not only the fuzz programs themselves.
if(VELKOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELKOR_FUZZ needs clang (use the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

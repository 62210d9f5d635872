# Sanitizers apply to the whole build so that every library and test agrees.
if(VELKOR_SANITIZE)
  string(REPLACE ";" "," _velkor_san "${VELKOR_SANITIZE}")
  add_compile_options(-fsanitize=${_velkor_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_velkor_san})
endif()

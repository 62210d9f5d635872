# Warning flags shared by every target of the suite.
add_library(velkor_warnings INTERFACE)
target_compile_options(velkor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align -Wimplicit-fallthrough -Wformat=2
  $<IF:$<CXX_COMPILER_ID:GNU>,-Wshadow=local,-Wshadow-uncaptured-local>)
if(VELKOR_WERROR)
  target_compile_options(velkor_warnings INTERFACE -Werror)
endif()

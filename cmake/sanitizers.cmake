# Sanitizers apply to everything in the build (third-party code is linked, not compiled here).
# KN_SANITIZE_OPTIONS come after them, e.g. to leave one of a group's checks out.
set(KN_SANITIZE_OPTIONS "" CACHE STRING "Compiler options after the sanitizers' own (e.g. -fno-sanitize=null)")
if(KN_SANITIZE)
  add_compile_options(-fsanitize=${KN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
                      ${KN_SANITIZE_OPTIONS})
  add_link_options(-fsanitize=${KN_SANITIZE})
endif()

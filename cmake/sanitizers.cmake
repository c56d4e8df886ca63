# Sanitizers apply to everything in the build (third-party code is linked, not compiled here).
if(KN_SANITIZE)
  add_compile_options(-fsanitize=${KN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KN_SANITIZE})
endif()

# Copies the Space Grotesk files that the setup step fetched (third_party/fonts) into the app's
# assets; nothing happens when they were not fetched (a sans-serif is used instead).
file(GLOB fonts "${SRC}/third_party/fonts/*.ttf")
if(fonts)
  file(MAKE_DIRECTORY "${DST}/assets/fonts")
  file(COPY ${fonts} DESTINATION "${DST}/assets/fonts")
endif()

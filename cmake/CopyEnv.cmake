# data/.env comes from a local .env when one exists, else from the example.
if(EXISTS ${SRC}/.env)
  configure_file(${SRC}/.env ${DST}/.env COPYONLY)
elseif(EXISTS ${SRC}/assets/env.example)
  configure_file(${SRC}/assets/env.example ${DST}/.env COPYONLY)
endif()

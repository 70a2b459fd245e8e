# Checks the layers of the app module by its #include lines (run with -DROOT=<source dir>):
#  - a screen folder (app/screens/<folder>/) includes only its own folder and app/screens/common/;
#    only app/screens/shell/ includes other screen folders, and app/screens/common/ includes none;
#  - the kit (app/widgets/) and the theme (app/theme/) include no screen, state object or service,
#    and the theme no kit;
#  - models, utils, services and state objects include no screen, kit or theme.
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P include_layers.cmake")
endif()

set(faults "")

# Appends to faults each include of FILE (relative to ROOT) that names a path under one of PREFIXES.
function(check_file file reason)
  set(prefixes ${ARGN})
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" target "${line}")
    foreach(prefix IN LISTS prefixes)
      string(FIND "${target}" "${prefix}" at)
      if(at EQUAL 0)
        list(APPEND faults "${file} includes ${target}: ${reason}")
      endif()
    endforeach()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE screen_files RELATIVE "${ROOT}" "${ROOT}/app/screens/*.h" "${ROOT}/app/screens/*.cpp")
file(GLOB screen_entries RELATIVE "${ROOT}/app/screens" "${ROOT}/app/screens/*")
set(folders "")
foreach(entry IN LISTS screen_entries)
  if(IS_DIRECTORY "${ROOT}/app/screens/${entry}")
    list(APPEND folders "${entry}")
  else()
    list(APPEND faults "app/screens/${entry} stands outside every screen folder")
  endif()
endforeach()

foreach(file IN LISTS screen_files)
  string(REGEX REPLACE "^app/screens/([^/]+)/.*$" "\\1" folder "${file}")
  if(folder STREQUAL "shell" OR folder STREQUAL file)
    continue()
  endif()
  set(others "")
  foreach(other IN LISTS folders)
    if(NOT other STREQUAL folder AND NOT other STREQUAL "common")
      list(APPEND others "app/screens/${other}/")
    endif()
  endforeach()
  if(folder STREQUAL "common")
    check_file("${file}" "app/screens/common/ is shared by the screens and includes none of them" ${others})
  else()
    check_file("${file}" "a screen folder includes only itself, app/screens/common/ and the layers below" ${others})
  endif()
endforeach()

foreach(layer widgets theme)
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/app/${layer}/*.h" "${ROOT}/app/${layer}/*.cpp")
  foreach(file IN LISTS files)
    check_file("${file}" "the kit and the theme draw; they read no state object or service"
               "app/screens/" "app/providers/" "app/services/")
  endforeach()
endforeach()

file(GLOB_RECURSE theme_files RELATIVE "${ROOT}" "${ROOT}/app/theme/*.h" "${ROOT}/app/theme/*.cpp")
foreach(file IN LISTS theme_files)
  check_file("${file}" "the theme stands below the kit" "app/widgets/")
endforeach()

foreach(layer models utils services providers)
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/app/${layer}/*.h" "${ROOT}/app/${layer}/*.cpp")
  foreach(file IN LISTS files)
    check_file("${file}" "state, services, models and utils know no screen, kit or theme"
               "app/screens/" "app/widgets/" "app/theme/")
  endforeach()
endforeach()

if(faults)
  list(LENGTH faults count)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "${count} include(s) cross the app's layers:\n  ${text}")
endif()

# Fails unless LIB holds the name of every table that SCHEMA (the table
# descriptors' source) describes: the descriptors are constant data that
# nothing on a request path reads, and a library that dropped them would
# build and run all the same.
file(STRINGS "${SCHEMA}" rows REGEX "^ *\\{\"[a-z_]+\", k[A-Za-z]+Columns,")
set(tables "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^ *\\{\"([a-z_]+)\".*" "\\1" name "${row}")
  list(APPEND tables "${name}")
endforeach()
list(LENGTH tables count)
if(count EQUAL 0)
  message(FATAL_ERROR "no table descriptors found in ${SCHEMA}")
endif()
# A name is a string of its own, or the end of a longer one: the linker
# keeps one copy of a string that ends another ("url_params" in
# "organization_has_url_params"). Only strings that end in a name are
# read: other strings of the library may hold characters that a CMake list
# does not take.
list(JOIN tables "|" alternatives)
file(STRINGS "${LIB}" strings REGEX "(${alternatives})$")
set(missing "")
foreach(name IN LISTS tables)
  set(found FALSE)
  foreach(s IN LISTS strings)
    string(LENGTH "${s}" s_len)
    string(LENGTH "${name}" n_len)
    if(s_len GREATER_EQUAL n_len)
      math(EXPR from "${s_len} - ${n_len}")
      string(SUBSTRING "${s}" ${from} ${n_len} tail)
      if(tail STREQUAL name)
        set(found TRUE)
        break()
      endif()
    endif()
  endforeach()
  if(NOT found)
    list(APPEND missing "${name}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "table descriptors missing from ${LIB}: ${missing}")
endif()
message(STATUS "${count} table descriptors present")

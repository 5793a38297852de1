# The layers of the program, bottom up, and the files of each (globs under src/). A file may
# include headers of its own layer and of the layers below it; the build fails when one
# includes a header of a higher layer (check_layers.cmake).
#
#   base      errors, the bounded reader, byte sources, logging, terminal output, and the
#             binary-format readers (PE, ELF)
#   engine    the code-analysis engine (kestrel): programs loaded into a workspace
#   features  the feature vocabulary, addresses, COM names, extractors, frozen features
#   rules     rule files, rule sets and their index, the cache, statements and matching,
#             the capability searches
#   render    the result document and the text reports
#   driver    the command line: input detection, extractor choice, errors to exit statuses
set(VELK_LAYERS base engine features rules render driver)

set(VELK_LAYER_base
  velk/exceptions.* velk/util/* velk/terminal/* velk/log.* velk/perf.* velk/version.*
  velk/progress.* velk/settings.h velk/formats/*)
set(VELK_LAYER_engine kestrel/*)
set(VELK_LAYER_features velk/features/*)
set(VELK_LAYER_rules velk/rules/* velk/engine.* velk/optimizer.* velk/capabilities/*)
set(VELK_LAYER_render velk/render/*)
set(VELK_LAYER_driver
  velk/main.* velk/main_calls.cpp velk/helpers.* velk/loader.* velk/freeze_main.cpp velk/scan/* velk/manual.*)

# velk_layer_files(<layer> <source root> <out var>): the .cpp and .h files of a layer.
function(velk_layer_files layer root out)
  set(files)
  # Globs are re-checked at build time, except in script mode (the layer check), which reads
  # the tree as it is anyway.
  set(recheck CONFIGURE_DEPENDS)
  if(CMAKE_SCRIPT_MODE_FILE)
    set(recheck "")
  endif()
  foreach(pattern ${VELK_LAYER_${layer}})
    if(pattern MATCHES "/\\*$")
      string(REGEX REPLACE "\\*$" "" dir "${pattern}")
      file(GLOB_RECURSE found ${recheck} "${root}/${dir}*.cpp" "${root}/${dir}*.h")
    else()
      file(GLOB found ${recheck} "${root}/${pattern}")
    endif()
    list(APPEND files ${found})
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# velk_layer_of(<path relative to src> <out var>): the layer a file belongs to, or "".
function(velk_layer_of rel out)
  set(result "")
  foreach(layer ${VELK_LAYERS})
    foreach(pattern ${VELK_LAYER_${layer}})
      if(pattern MATCHES "/\\*$")
        string(REGEX REPLACE "\\*$" "" dir "${pattern}")
        string(FIND "${rel}" "${dir}" at)
        if(at EQUAL 0)
          set(result ${layer})
        endif()
      else()
        string(REPLACE "." "\\." regex "${pattern}")
        string(REPLACE "*" "[^/]*" regex "${regex}")
        if(rel MATCHES "^${regex}$")
          set(result ${layer})
        endif()
      endif()
      if(result)
        break()
      endif()
    endforeach()
    if(result)
      break()
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

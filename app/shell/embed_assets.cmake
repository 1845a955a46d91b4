# Compiles a folder of files into the executable as byte arrays, so the pages
# are served from memory and nothing is read from disk at run time.
#
# cv_embed_assets(TARGET SET_NAME DIR) adds a generated source defining
# cv::app::asset_set_<SET_NAME>(); regenerated whenever a file in DIR changes.
set(CV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(cv_embed_assets target set_name dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/assets_${set_name}.cpp")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DCV_EMBED_DIR=${dir} -DCV_EMBED_SET=${set_name} -DCV_EMBED_OUT=${out}
            -P ${CV_EMBED_SCRIPT}
    DEPENDS ${files} ${CV_EMBED_SCRIPT}
    COMMENT "Embedding ${set_name} assets"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# Script mode: write the generated source.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED CV_EMBED_OUT)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${CV_EMBED_DIR}" "${CV_EMBED_DIR}/*")
  list(SORT files)
  set(body "// Generated from ${CV_EMBED_DIR}; do not edit.\n#include \"app/shell/assets.hpp\"\n\nnamespace cv::app {\nnamespace {\n\n")
  set(table "")
  set(index 0)
  foreach(rel IN LISTS files)
    file(READ "${CV_EMBED_DIR}/${rel}" hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # A trailing zero keeps empty files valid C++ and is not part of the size.
    string(APPEND body "const unsigned char data_${index}[] = {${bytes}0};\n")
    string(APPEND table "    {\"/${rel}\", data_${index}, ${size}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND body "\nconst Asset kAssets[] = {\n${table}    {\"\", nullptr, 0},\n};\n\n}  // namespace\n\n")
  string(APPEND body "AssetSet asset_set_${CV_EMBED_SET}() {\n  return AssetSet(std::span<const Asset>(kAssets, ${index}));\n}\n\n}  // namespace cv::app\n")
  file(WRITE "${CV_EMBED_OUT}.tmp" "${body}")
  file(COPY_FILE "${CV_EMBED_OUT}.tmp" "${CV_EMBED_OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${CV_EMBED_OUT}.tmp")
endif()

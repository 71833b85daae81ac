# libFuzzer over the readers of the tools' child processes: the line
# splitter and the progress and error lines (cmake/Fuzzing.cmake).
set(_tools_src ${CMAKE_CURRENT_SOURCE_DIR}/src/tools)
velmora_libfuzzer(app_child_output_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/child_output_fuzz.cpp
          ${_tools_src}/script/line_splitter.cpp
          ${_tools_src}/script/error_lines.cpp
          ${_tools_src}/script/bounded_text.cpp
          ${_tools_src}/script/script_line.cpp
          ${_tools_src}/progress/stage_progress.cpp
          ${_tools_src}/stems/demucs_progress.cpp
          ${_tools_src}/transfer/progress_line.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/json.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/libs/common/include
  LINK -lfmt
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/child_output_seeds.sh)

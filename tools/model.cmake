# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Writer of synthetic model directories (tests, benchmarks, the demo) and its command.
add_library(model_writer STATIC ${CMAKE_CURRENT_LIST_DIR}/model_writer.cpp)
target_link_libraries(model_writer PUBLIC common)
add_executable(make_model ${CMAKE_CURRENT_LIST_DIR}/make_model.cpp)
target_link_libraries(make_model PRIVATE model_writer)

# Golden vectors: the fixture generator shared by the golden test and its command.
add_library(golden_vectors STATIC ${CMAKE_CURRENT_LIST_DIR}/golden_vectors.cpp)
target_link_libraries(golden_vectors PUBLIC model model_writer)
add_executable(golden_vectors_tool ${CMAKE_CURRENT_LIST_DIR}/golden_vectors_main.cpp)
set_target_properties(golden_vectors_tool PROPERTIES OUTPUT_NAME golden_vectors)
target_link_libraries(golden_vectors_tool PRIVATE golden_vectors)

# The weights file read whole into a store and taken by name: the reference reading of the format
# that tests and the weights fuzz target hold the service's loader to. Not linked into the service.
add_library(weight_store STATIC ${CMAKE_CURRENT_LIST_DIR}/weight_store.cpp)
target_link_libraries(weight_store PUBLIC model encoder_testing)

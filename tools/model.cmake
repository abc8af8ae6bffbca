# Writer of synthetic model directories (tests, benchmarks, the demo) and its command.
add_library(model_writer STATIC ${CMAKE_CURRENT_LIST_DIR}/model_writer.cpp)
target_link_libraries(model_writer PUBLIC common)
add_executable(make_model ${CMAKE_CURRENT_LIST_DIR}/make_model.cpp)
target_link_libraries(make_model PRIVATE model_writer)

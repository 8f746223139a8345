# cmake -D FOLDER=<path> -P empty_folder.cmake: fails, naming them, when FOLDER holds anything.
file(GLOB left LIST_DIRECTORIES true "${FOLDER}/*" "${FOLDER}/.*")
if(left)
  list(JOIN left "\n  " names)
  message(FATAL_ERROR "The tests left this behind in ${FOLDER}:\n  ${names}")
endif()

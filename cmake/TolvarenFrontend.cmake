# The page: frontend/ is staged into the build tree and built there with npm,
# so neither node_modules nor the built files ever land in the source tree and
# two build folders of one checkout never share an install.
#
#   TOLVAREN_FRONTEND_STAGE  the staged project (npm ci and npm run build run here)
#   TOLVAREN_FRONTEND_DIST   the built page, as the embedding takes it
#   TOLVAREN_FRONTEND_STAMP  the output that marks the built page complete
#
# `npm ci` runs again only when package.json, the lockfile or .npmrc change;
# the build runs again when any staged file changes.

find_program(TOLVAREN_NPM_EXECUTABLE npm REQUIRED)

set(frontend_source "${PROJECT_SOURCE_DIR}/frontend")
set(TOLVAREN_FRONTEND_STAGE "${PROJECT_BINARY_DIR}/frontend")
set(TOLVAREN_FRONTEND_DIST "${TOLVAREN_FRONTEND_STAGE}/dist")
set(TOLVAREN_FRONTEND_STAMP "${TOLVAREN_FRONTEND_STAGE}/dist.stamp")

set(install_files package.json package-lock.json .npmrc)
set(project_files index.html tsconfig.json vite.config.ts vitest.config.ts vitest.setup.ts)
set(project_folders src public e2e)

set(install_inputs "")
foreach(file IN LISTS install_files)
  list(APPEND install_inputs "${frontend_source}/${file}")
endforeach()
set(installed_stamp "${TOLVAREN_FRONTEND_STAGE}/node_modules/.tolvaren-installed")
add_custom_command(
  OUTPUT "${installed_stamp}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${TOLVAREN_FRONTEND_STAGE}"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different ${install_inputs} "${TOLVAREN_FRONTEND_STAGE}"
  COMMAND "${TOLVAREN_NPM_EXECUTABLE}" ci --no-audit --no-fund --loglevel=error
  COMMAND "${CMAKE_COMMAND}" -E touch "${installed_stamp}"
  WORKING_DIRECTORY "${TOLVAREN_FRONTEND_STAGE}"
  DEPENDS ${install_inputs}
  COMMENT "Installing the page's packages (npm ci)"
  VERBATIM)

set(project_inputs_top "")
foreach(file IN LISTS project_files)
  list(APPEND project_inputs_top "${frontend_source}/${file}")
endforeach()
set(project_inputs ${project_inputs_top})
set(stage_folders "")
foreach(folder IN LISTS project_folders)
  file(GLOB_RECURSE folder_files CONFIGURE_DEPENDS "${frontend_source}/${folder}/*")
  if(NOT folder_files)
    continue()
  endif()
  list(APPEND project_inputs ${folder_files})
  # Staged anew each time, so a file deleted from the source is gone here too.
  list(APPEND stage_folders
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${TOLVAREN_FRONTEND_STAGE}/${folder}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${frontend_source}/${folder}" "${TOLVAREN_FRONTEND_STAGE}/${folder}")
endforeach()
add_custom_command(
  OUTPUT "${TOLVAREN_FRONTEND_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different ${project_inputs_top} "${TOLVAREN_FRONTEND_STAGE}"
  ${stage_folders}
  COMMAND "${TOLVAREN_NPM_EXECUTABLE}" run --silent build -- --outDir "${TOLVAREN_FRONTEND_DIST}" --logLevel warn
  COMMAND "${CMAKE_COMMAND}" -E touch "${TOLVAREN_FRONTEND_STAMP}"
  WORKING_DIRECTORY "${TOLVAREN_FRONTEND_STAGE}"
  DEPENDS "${installed_stamp}" ${project_inputs}
  COMMENT "Building the page (npm run build)"
  VERBATIM)
add_custom_target(tolvaren_frontend DEPENDS "${TOLVAREN_FRONTEND_STAMP}")

# The page's unit tests (Vitest) run on the staged copy the build left.
if(TOLVAREN_BUILD_TESTS)
  add_test(NAME frontend_unit COMMAND "${TOLVAREN_NPM_EXECUTABLE}" test --silent
           WORKING_DIRECTORY "${TOLVAREN_FRONTEND_STAGE}")
  set_tests_properties(frontend_unit PROPERTIES LABELS frontend TIMEOUT 300)
endif()

# The web front-end, built by the build itself (scripts/build-frontend.sh: `npm ci`
# when the lock file changed, then the type check and Vite) into the build tree:
#   <build>/frontend/dist        embedded into `tessaline`
#   <build>/frontend/dist-test   embedded into `tessaline-test-app`, addressing the
#                                stand-in services on loopback
# Sets TESSALINE_FRONTEND_DIR / _DEPENDS and TESSALINE_FRONTEND_TEST_DIR / _DEPENDS
# for the embedding in src/shell.

set(TESSALINE_BACKEND_URL "https://storage.tessaline.app" CACHE STRING
  "Address of the hosted backend (accounts, profiles, the update manifest)")
set(TESSALINE_BACKEND_ANON_KEY "" CACHE STRING
  "Public anonymous key of the hosted backend (a JSON Web Token)")
set(TESSALINE_JOB_SERVICE_URL "https://jobs.tessaline.app:8080" CACHE STRING
  "Base address of the job service")
# The test build talks to the stand-in services (frontend/tests/fakes) only.
set(TESSALINE_TEST_BACKEND_URL "http://127.0.0.1:54321" CACHE STRING
  "Hosted-backend address of the test build's front-end")
set(TESSALINE_TEST_JOB_SERVICE_URL "http://127.0.0.1:54322" CACHE STRING
  "Job-service address of the test build's front-end")
set(TESSALINE_TEST_BACKEND_ANON_KEY "tessaline-local-anon-key" CACHE STRING
  "Anonymous key of the test build's front-end")

find_program(TESSALINE_NPM npm REQUIRED)
find_program(TESSALINE_BASH bash REQUIRED)

set(_fe ${CMAKE_SOURCE_DIR}/frontend)
file(GLOB_RECURSE _fe_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
  ${_fe}/src/* ${_fe}/public/*)
list(FILTER _fe_sources EXCLUDE REGEX "\\.test\\.tsx?$")
list(APPEND _fe_sources
  ${_fe}/index.html ${_fe}/package.json ${_fe}/package-lock.json
  ${_fe}/vite.config.ts ${_fe}/tsconfig.json ${_fe}/tsconfig.app.json ${_fe}/tsconfig.node.json
  ${CMAKE_SOURCE_DIR}/scripts/build-frontend.sh)

function(_tessaline_frontend_build name out mode backend key jobs)
  add_custom_command(
    OUTPUT ${out}/index.html
    COMMAND ${CMAKE_COMMAND} -E env
      "VITE_HOSTED_BACKEND_URL=${backend}"
      "VITE_HOSTED_BACKEND_ANON_KEY=${key}"
      "VITE_JOB_SERVICE_URL=${jobs}"
      ${TESSALINE_BASH} ${CMAKE_SOURCE_DIR}/scripts/build-frontend.sh ${out} ${mode}
    DEPENDS ${_fe_sources}
    COMMENT "Building the front-end (${mode}) into ${out}"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(${name} DEPENDS ${out}/index.html)
endfunction()

# Another build tree's front-end can be embedded instead of building it again (the
# test command's sanitizer tree takes the release tree's): its folder holding dist and dist-test.
set(TESSALINE_FRONTEND_PREBUILT "" CACHE PATH "Embed the front-end already built in this folder (dist, dist-test)")
if(TESSALINE_FRONTEND_PREBUILT)
  set(TESSALINE_FRONTEND_DIR ${TESSALINE_FRONTEND_PREBUILT}/dist)
  set(TESSALINE_FRONTEND_TEST_DIR ${TESSALINE_FRONTEND_PREBUILT}/dist-test)
  foreach(d ${TESSALINE_FRONTEND_DIR} ${TESSALINE_FRONTEND_TEST_DIR})
    if(NOT EXISTS ${d}/index.html)
      message(FATAL_ERROR "TESSALINE_FRONTEND_PREBUILT: ${d}/index.html is missing")
    endif()
  endforeach()
  set(TESSALINE_FRONTEND_DEPENDS ${TESSALINE_FRONTEND_DIR}/index.html)
  set(TESSALINE_FRONTEND_TEST_DEPENDS ${TESSALINE_FRONTEND_TEST_DIR}/index.html)
else()
  set(TESSALINE_FRONTEND_DIR ${CMAKE_BINARY_DIR}/frontend/dist)
  set(TESSALINE_FRONTEND_TEST_DIR ${CMAKE_BINARY_DIR}/frontend/dist-test)
  _tessaline_frontend_build(tessaline_frontend_dist ${TESSALINE_FRONTEND_DIR} production
    "${TESSALINE_BACKEND_URL}" "${TESSALINE_BACKEND_ANON_KEY}" "${TESSALINE_JOB_SERVICE_URL}")
  _tessaline_frontend_build(tessaline_frontend_test_dist ${TESSALINE_FRONTEND_TEST_DIR} test
    "${TESSALINE_TEST_BACKEND_URL}" "${TESSALINE_TEST_BACKEND_ANON_KEY}" "${TESSALINE_TEST_JOB_SERVICE_URL}")
  set(TESSALINE_FRONTEND_DEPENDS tessaline_frontend_dist ${TESSALINE_FRONTEND_DIR}/index.html)
  set(TESSALINE_FRONTEND_TEST_DEPENDS tessaline_frontend_test_dist ${TESSALINE_FRONTEND_TEST_DIR}/index.html)
endif()

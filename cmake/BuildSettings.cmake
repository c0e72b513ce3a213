# Build-time settings. The defaults describe a Firebase demo project, which only ever talks
# to an emulator-compatible backend; a release build passes real values with -D.
set(TAVILO_FIREBASE_API_KEY "demo-api-key" CACHE STRING "Firebase apiKey")
set(TAVILO_FIREBASE_APP_ID "1:000000000000:web:0000000000000000" CACHE STRING "Firebase appId")
set(TAVILO_FIREBASE_MESSAGING_SENDER_ID "000000000000" CACHE STRING "Firebase messagingSenderId")
set(TAVILO_FIREBASE_PROJECT_ID "demo-tavilo-share" CACHE STRING "Firebase projectId")
set(TAVILO_FIREBASE_AUTH_DOMAIN "demo-tavilo-share.firebaseapp.com" CACHE STRING "Firebase authDomain")
set(TAVILO_FIREBASE_DATABASE_URL "https://demo-tavilo-share-default-rtdb.firebaseio.com"
    CACHE STRING "Firebase databaseURL (the Realtime Database endpoint)")
set(TAVILO_FIREBASE_STORAGE_BUCKET "demo-tavilo-share.appspot.com" CACHE STRING "Firebase storageBucket")
set(TAVILO_OFFICIAL_SITE "https://www.taviloshare.com/" CACHE STRING
    "Official website start page (https, path /)")
set(TAVILO_JOIN_PAGE_HOST "join.taviloshare.com" CACHE STRING "Host name of the Internet join page")
set(TAVILO_BUILD_NUMBER "1" CACHE STRING
    "Build number after the version (1.0.0+1): the Windows program's version resource")
set(TAVILO_STUN_HOSTS "stun.l.google.com;stun1.l.google.com" CACHE STRING
    "STUN server host names (port 19302), separated by semicolons")
set(TAVILO_TURN_SERVERS "" CACHE STRING
    "TURN servers in the browser's iceServers JSON form; empty for none")
set(TAVILO_TURN_CREDENTIALS_URL "" CACHE STRING
    "Address that hands signed-in users short-lived TURN credentials; empty: the self-hosted rendezvous's")

if(NOT TAVILO_OFFICIAL_SITE MATCHES "^https://[^/]+/$")
    message(FATAL_ERROR "TAVILO_OFFICIAL_SITE must be an https address whose path is /")
endif()
list(LENGTH TAVILO_STUN_HOSTS stunHostCount)
if(stunHostCount LESS 1)
    message(FATAL_ERROR "TAVILO_STUN_HOSTS needs at least one host")
endif()

set(TAVILO_STUN_HOSTS_INITIALIZER "")
foreach(host IN LISTS TAVILO_STUN_HOSTS)
    string(APPEND TAVILO_STUN_HOSTS_INITIALIZER "\"${host}\", ")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)

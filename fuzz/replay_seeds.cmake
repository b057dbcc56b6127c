# Writes the seed corpus into a fresh temp folder and replays its in-memory
# part through the fuzz entry; the folder goes whatever the outcome.
#   cmake -DMAKE_SEEDS=... -DREPLAY=... [-DFOLDER=NAME] [-DROUNDS=N -DMOST_GROWTH_KIB=K] -P replay_seeds.cmake
# FOLDER is the corpus's folder of the target replayed, in_memory unless given.
set(tmp "$ENV{TMPDIR}")
if(NOT tmp)
  set(tmp /tmp)
endif()
string(RANDOM LENGTH 12 tag)
set(dir "${tmp}/mirabon-replay-${tag}")

execute_process(COMMAND "${MAKE_SEEDS}" "${dir}" RESULT_VARIABLE made)
if(made EQUAL 0)
  set(rounds)
  if(ROUNDS)
    set(rounds --rounds ${ROUNDS} --most-growth-kib ${MOST_GROWTH_KIB})
  endif()
  if(NOT FOLDER)
    set(FOLDER in_memory)
  endif()
  execute_process(COMMAND "${REPLAY}" ${rounds} "${dir}/${FOLDER}" RESULT_VARIABLE replayed)
endif()
file(REMOVE_RECURSE "${dir}")
if(NOT made EQUAL 0)
  message(FATAL_ERROR "make_seeds failed: ${made}")
endif()
if(NOT replayed EQUAL 0)
  message(FATAL_ERROR "replay failed: ${replayed}")
endif()

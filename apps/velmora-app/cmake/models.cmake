# Model delivery: the manifest, registry lookups, model container and locked
# shared memory.
target_link_libraries(velmora_app_core PUBLIC ovri_models ovri_shm)

alter function event_history_confined(bigint, bigint, boolean, text[], text[], bigint, bigint, bigint, boolean)
    reset plan_cache_mode;

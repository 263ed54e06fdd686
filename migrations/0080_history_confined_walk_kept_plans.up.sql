-- The statements inside a history's confined walk keep one plan each. Left to choose, the session planned the
-- first walk of the reach for each call's values (its plan for a reach of one repository looked cheaper than
-- the kept one), at a cost of a tenth to a quarter of a millisecond a page, more than the walk itself; the
-- kept plans walk the same indexes whatever the values.
alter function event_history_confined(bigint, bigint, boolean, text[], text[], bigint, bigint, bigint, boolean)
    set plan_cache_mode = force_generic_plan;

-- Counters only: losing them in a crash just restarts the windows.
create unlogged table request_rate_limit (
    scope text not null,
    subject bytea not null,
    window_started_at timestamptz not null,
    count integer not null,
    primary key (scope, subject, window_started_at)
);
-- Ended windows are purged by start time.
create index request_rate_limit_window_started_at_idx on request_rate_limit (window_started_at);

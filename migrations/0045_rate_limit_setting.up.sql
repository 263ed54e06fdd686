create table rate_limit_setting (
    id bigint generated always as identity primary key,
    uuid uuid not null unique default gen_random_uuid(),
    scope text not null unique,
    max_requests integer not null check (max_requests > 0),
    window_seconds integer not null check (window_seconds > 0),
    is_enabled boolean not null default true,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
alter table site_settings add column rate_limits_enabled boolean not null default false;

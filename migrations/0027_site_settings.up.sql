create table site_settings (
    id integer primary key default 1,
    signups_enabled boolean not null default true,
    updated_at timestamptz not null default now(),
    constraint site_settings_id_check check (id = 1)
);
insert into site_settings default values;

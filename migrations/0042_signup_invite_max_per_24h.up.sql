alter table site_settings add column signup_invite_max_per_24h integer not null default 3;

alter table user_ add column ping_mentions_enabled boolean not null default true;
alter table user_ add column ping_mentions_team_only boolean not null default true;

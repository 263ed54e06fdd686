alter table user_ add column browser_notifications_enabled boolean not null default false;

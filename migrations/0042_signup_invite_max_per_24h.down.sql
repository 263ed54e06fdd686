alter table site_settings drop column signup_invite_max_per_24h;

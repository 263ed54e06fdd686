alter table site_settings add column signup_invite_min_account_age text not null default '1w';

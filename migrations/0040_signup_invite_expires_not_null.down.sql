-- The expiry times given by the up script stay.
drop index signup_invite_expires_at_idx;
drop index signup_invite_accepted_at_idx;
drop index signup_invite_created_at_idx;
alter table signup_invite drop constraint signup_invite_accepted_before_expiry;
alter table signup_invite add constraint signup_invite_accepted_before_expiry
    check (status <> 'accepted' or expires_at is null or accepted_at < expires_at);
alter table signup_invite alter column expires_at drop not null;

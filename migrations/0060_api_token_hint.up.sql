-- A token's hint: the first characters of the token text, kept beside its digest so a person can tell their
-- tokens apart. Tokens made before it have none and are shown masked.
alter table api_token add column hint text;

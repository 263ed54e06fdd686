-- The lock calls trust the repository's state as the caller's right was judged before the call, as before.

create or replace function lock_acquire(p_scope_user bigint, p_team bigint, p_repo bigint, p_name text,
                                        p_caller bigint, p_request uuid, p_lease integer, p_wait integer,
                                        p_now timestamptz)
returns lock_call_answer
language plpgsql
as $$
declare
    v_answer lock_call_answer;
    v_outcome text;
    v_lock named_lock;
    v_ticket lock_ticket;
    v_earlier lock_ticket;
    v_has_earlier boolean;
    v_waiting boolean;
    v_t_id bigint;
    v_t_uuid uuid;
    v_t_wait_end timestamptz;
    v_t_fence bigint;
    v_t_held_at timestamptz;
    v_t_created_at timestamptz;
    v_l_id bigint;
    v_l_uuid uuid;
    v_l_name text;
    v_l_lease_end timestamptz;
    v_l_fence bigint;
    v_first_waiter boolean := false;
    v_end timestamptz;
    v_cycle boolean;
    v_round integer := 0;
begin
    -- The lock graph changes one call at a time: the guard row stays locked until this call's transaction
    -- ends, and a call that cannot have it within the lock time-out fails as busy.
    perform 1 from lock_graph_guard where id = 1 for update;
    if not found then
        raise exception 'not found' using errcode = 'VL004';
    end if;
    -- Every way out of the block leaves the answer in v_outcome, v_lock and v_ticket.
    <<call>>
    begin
        loop
            -- A round finds the row, or inserts it for the next round to find, or loses it to a concurrent
            -- first use or clean-up; more than a few rounds means something else is wrong.
            v_round := v_round + 1;
            if v_round > 5 then
                raise exception 'not found' using errcode = 'VL004';
            end if;
            -- One branch per scope kind, so that each reads its own unique index.
            if p_scope_user is not null then
                select * into v_lock from named_lock where scope_user_id = p_scope_user and name = p_name for update;
            elsif p_team is not null then
                select * into v_lock from named_lock where team_id = p_team and name = p_name for update;
            else
                select * into v_lock from named_lock where repo_id = p_repo and name = p_name for update;
            end if;
            exit when found;
            -- The lock is new: an earlier call with this request uuid was for another lock.
            perform 1 from lock_ticket where created_by_id = p_caller and request_uuid = p_request;
            if found then
                v_outcome := 'reused';
                v_lock := null;
                exit call;
            end if;
            -- A concurrent first use wins the race; the next round then waits for its row lock.
            insert into named_lock (scope_user_id, team_id, repo_id, name)
            values (p_scope_user, p_team, p_repo, p_name)
            on conflict do nothing;
        end loop;

        select * into v_earlier from lock_ticket where created_by_id = p_caller and request_uuid = p_request;
        v_has_earlier := found;
        -- The common calls of a new request: a free lock taken, or the caller's hold deepened while its lease
        -- runs, where nobody waits (none of the answers below can come before them). Whether anyone waits is
        -- read by the write itself, and the fence token is drawn only for a row that passed; where the write
        -- did not happen, the call goes the long way below.
        if not v_has_earlier then
            if v_lock.holder_user_id is null then
                insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds,
                                         wait_expires_at, fence_token, held_at)
                select p_request, v_lock.id, p_caller, 'held', p_lease, p_now + make_interval(secs => p_lease),
                       nextval('named_lock_fence_seq'), now()
                where not exists (select 1 from lock_ticket where lock_id = v_lock.id and status = 'waiting')
                on conflict (created_by_id, request_uuid) do nothing
                returning id, uuid, wait_expires_at, fence_token, held_at, created_at
                into v_t_id, v_t_uuid, v_t_wait_end, v_t_fence, v_t_held_at, v_t_created_at;
                if found then
                    update named_lock set holder_user_id = p_caller, hold_depth = 1,
                        lease_expires_at = v_t_wait_end, fence_token = v_t_fence, updated_at = now()
                    where id = v_lock.id and holder_user_id is null
                    returning 'ticket', id, uuid, name, lease_expires_at, v_t_id, v_t_uuid, p_request, 'held',
                              p_lease, v_t_wait_end, v_t_fence, v_t_held_at, null::timestamptz, v_t_created_at,
                              null::bigint
                    into v_answer;
                    return v_answer;
                end if;
            elsif v_lock.holder_user_id = p_caller and v_lock.lease_expires_at > p_now then
                update named_lock set hold_depth = hold_depth + 1,
                    lease_expires_at = greatest(lease_expires_at, p_now + make_interval(secs => p_lease)),
                    updated_at = now()
                where id = v_lock.id and holder_user_id = p_caller
                  and not exists (select 1 from lock_ticket where lock_id = v_lock.id and status = 'waiting')
                returning id, uuid, name, lease_expires_at, fence_token
                into v_l_id, v_l_uuid, v_l_name, v_l_lease_end, v_l_fence;
                if found then
                    insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds,
                                             wait_expires_at, fence_token, held_at)
                    values (p_request, v_l_id, p_caller, 'held', p_lease, v_l_lease_end, v_l_fence, now())
                    on conflict (created_by_id, request_uuid) do nothing
                    returning 'ticket', v_l_id, v_l_uuid, v_l_name, v_l_lease_end, id, uuid, request_uuid, status,
                              lease_seconds, wait_expires_at, fence_token, held_at, finished_at, created_at,
                              null::bigint
                    into v_answer;
                    if not found then
                        raise exception 'request_uuid was already used for another lock' using errcode = 'VL003';
                    end if;
                    return v_answer;
                end if;
            end if;
        end if;

        if v_has_earlier and v_earlier.lock_id <> v_lock.id then
            v_outcome := 'reused';
            exit call;
        end if;
        if v_lock.holder_user_id is not null and v_lock.lease_expires_at <= p_now then
            v_outcome := 'expire';
            exit call;
        end if;
        if not v_has_earlier and v_lock.holder_user_id is not null and v_lock.holder_user_id <> p_caller
           and p_wait = 0 then
            v_outcome := 'busy';
            exit call;
        end if;

        v_waiting := exists (select 1 from lock_ticket where lock_id = v_lock.id and status = 'waiting');
        -- Bring the queue up to date: ended waits go, and a free lock passes to its oldest remaining waiter.
        if v_waiting then
            update lock_ticket set status = 'expired', finished_at = now(), updated_at = now()
            where lock_id = v_lock.id and status = 'waiting' and wait_expires_at <= p_now;
            v_lock := lock_grant_next(v_lock, p_now);
        end if;

        if v_has_earlier then
            -- Read again only where bringing the queue up to date may have changed it.
            if v_waiting then
                select * into v_ticket from lock_ticket where id = v_earlier.id;
            else
                v_ticket := v_earlier;
            end if;
            v_outcome := 'ticket';
            exit call;
        end if;

        if v_lock.holder_user_id = p_caller then
            v_end := p_now + make_interval(secs => p_lease);
            update named_lock set hold_depth = hold_depth + 1, lease_expires_at = greatest(lease_expires_at, v_end),
                updated_at = now()
            where id = v_lock.id and holder_user_id = p_caller
            returning * into v_lock;
            insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at,
                                     fence_token, held_at)
            values (p_request, v_lock.id, p_caller, 'held', p_lease, coalesce(v_lock.lease_expires_at, v_end),
                    v_lock.fence_token, now())
            on conflict (created_by_id, request_uuid) do nothing
            returning * into v_ticket;
            if not found then
                raise exception 'request_uuid was already used for another lock' using errcode = 'VL003';
            end if;
            v_outcome := 'ticket';
            exit call;
        end if;

        if v_lock.holder_user_id is not null then
            -- The lock passed to someone else while the queue was brought up to date.
            if p_wait = 0 then
                raise exception 'lock is busy' using errcode = 'VL005';
            end if;
            insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at)
            values (p_request, v_lock.id, p_caller, 'waiting', p_lease, p_now + make_interval(secs => p_wait))
            on conflict (created_by_id, request_uuid) do nothing
            returning * into v_ticket;
            if not found then
                raise exception 'request_uuid was already used for another lock' using errcode = 'VL003';
            end if;
            -- Under the guard the graph stands still while it is read.
            with recursive edges as (
                select lock_ticket.created_by_id as waiter_user_id, named_lock.holder_user_id
                from lock_ticket join named_lock on named_lock.id = lock_ticket.lock_id
                where lock_ticket.status = 'waiting' and named_lock.holder_user_id is not null
            ), reachable(user_id) as (
                select edges.holder_user_id from edges where edges.waiter_user_id = p_caller
                union
                select edges.holder_user_id from edges join reachable on edges.waiter_user_id = reachable.user_id
            )
            select exists (select 1 from reachable where reachable.user_id = p_caller) into v_cycle;
            if v_cycle then
                update lock_ticket set status = 'deadlocked', finished_at = now(), updated_at = now()
                where id = v_ticket.id
                returning * into v_ticket;
                v_outcome := 'deadlock';
                exit call;
            end if;
            -- Nobody waited before, and nobody else can start waiting under the row lock: the first place.
            v_first_waiter := not v_waiting;
            v_outcome := 'ticket';
            exit call;
        end if;

        v_end := p_now + make_interval(secs => p_lease);
        insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at,
                                 fence_token, held_at)
        values (p_request, v_lock.id, p_caller, 'held', p_lease, v_end, nextval('named_lock_fence_seq'), now())
        on conflict (created_by_id, request_uuid) do nothing
        returning * into v_ticket;
        if not found then
            raise exception 'request_uuid was already used for another lock' using errcode = 'VL003';
        end if;
        update named_lock set holder_user_id = p_caller, hold_depth = 1, lease_expires_at = v_end,
            fence_token = v_ticket.fence_token, updated_at = now()
        where id = v_lock.id and holder_user_id is null
        returning * into v_lock;
        v_outcome := 'ticket';
    end;

    v_answer.outcome := v_outcome;
    v_answer.answer_lock_id := v_lock.id;
    v_answer.lock_uuid := v_lock.uuid;
    v_answer.lock_name := v_lock.name;
    v_answer.lock_lease_end := v_lock.lease_expires_at;
    v_answer.ticket_id := v_ticket.id;
    v_answer.ticket_uuid := v_ticket.uuid;
    v_answer.ticket_request_uuid := v_ticket.request_uuid;
    v_answer.ticket_status := v_ticket.status;
    v_answer.ticket_lease_seconds := v_ticket.lease_seconds;
    v_answer.ticket_wait_end := v_ticket.wait_expires_at;
    v_answer.ticket_fence_token := v_ticket.fence_token;
    v_answer.ticket_held_at := v_ticket.held_at;
    v_answer.ticket_finished_at := v_ticket.finished_at;
    v_answer.ticket_created_at := v_ticket.created_at;
    if v_ticket.status = 'waiting' then
        if v_first_waiter then
            v_answer.queue_position := 1;
        else
            select count(*) into v_answer.queue_position from lock_ticket
            where lock_ticket.lock_id = v_ticket.lock_id and lock_ticket.status = 'waiting'
              and lock_ticket.id <= v_ticket.id;
        end if;
    end if;
    return v_answer;
end
$$;

create or replace function lock_ticket_call(p_action text, p_scope_user bigint, p_team bigint, p_repo bigint,
                                            p_name text, p_caller bigint, p_ticket uuid, p_lease integer,
                                            p_now timestamptz)
returns lock_call_answer
language plpgsql
as $$
declare
    v_outcome text;
    v_lock named_lock;
    v_renewed named_lock;
    v_ticket lock_ticket;
    v_waiters boolean;
    v_place bigint;
begin
    -- The lock graph changes one call at a time: the guard row stays locked until this call's transaction
    -- ends, and a call that cannot have it within the lock time-out fails as busy.
    perform 1 from lock_graph_guard where id = 1 for update;
    if not found then
        raise exception 'not found' using errcode = 'VL004';
    end if;
    -- Every way out of the block leaves the answer in v_outcome, v_lock and v_ticket.
    <<call>>
    begin
        -- A ticket never moves to another lock, so its lock_id read without a row lock holds.
        select named_lock.* into v_lock from named_lock
        where named_lock.id = (select lock_ticket.lock_id from lock_ticket
                               where lock_ticket.uuid = p_ticket and lock_ticket.created_by_id = p_caller)
        for update;
        if not found then
            select * into v_ticket from lock_ticket where uuid = p_ticket;
            if not found then
                v_outcome := 'missing';
                exit call;
            end if;
            if v_ticket.created_by_id <> p_caller then
                v_outcome := 'not_found';
                v_ticket := null;
                exit call;
            end if;
            select * into v_lock from named_lock where id = v_ticket.lock_id for update;
            if not found then
                -- Removed with its tickets by a concurrent clean-up.
                v_outcome := 'missing';
                v_ticket := null;
                exit call;
            end if;
        end if;
        if v_lock.name <> p_name
           or v_lock.scope_user_id is distinct from p_scope_user or v_lock.team_id is distinct from p_team
           or v_lock.repo_id is distinct from p_repo then
            v_outcome := 'not_found';
            v_lock := null;
            v_ticket := null;
            exit call;
        end if;
        if v_lock.holder_user_id is not null and v_lock.lease_expires_at <= p_now then
            v_outcome := 'expire';
            v_ticket := null;
            exit call;
        end if;

        if p_action = 'release' then
            update lock_ticket set status = 'released', finished_at = now(), updated_at = now()
            where uuid = p_ticket and status = 'held'
              and not exists (select 1 from lock_ticket as waiting
                              where waiting.lock_id = v_lock.id and waiting.status = 'waiting');
            if found then
                -- Every new value is computed from the row before the update, so depth 1 frees all four at once.
                update named_lock set
                    holder_user_id = case when hold_depth = 1 then null else holder_user_id end,
                    hold_depth = greatest(hold_depth - 1, 0),
                    lease_expires_at = case when hold_depth = 1 then null else lease_expires_at end,
                    fence_token = case when hold_depth = 1 then null else fence_token end,
                    updated_at = now()
                where id = v_lock.id and holder_user_id is not null
                returning * into v_lock;
                v_outcome := 'done';
                v_ticket := null;
                exit call;
            end if;
        elsif p_action = 'renew' then
            -- Set, not extended: a shorter renewal brings the lease end forward.
            update named_lock set lease_expires_at = p_now + make_interval(secs => p_lease), updated_at = now()
            where id = v_lock.id and holder_user_id = p_caller
              and exists (select 1 from lock_ticket where uuid = p_ticket and status = 'held')
              and not exists (select 1 from lock_ticket as waiting
                              where waiting.lock_id = v_lock.id and waiting.status = 'waiting')
            returning * into v_renewed;
            if found then
                v_lock := v_renewed;
                update lock_ticket set lease_seconds = p_lease, updated_at = now()
                where uuid = p_ticket and status = 'held'
                returning * into v_ticket;
                v_outcome := 'ticket';
                exit call;
            end if;
        else
            select * into v_ticket from lock_ticket
            where uuid = p_ticket
              and not exists (select 1 from lock_ticket as waiting
                              where waiting.lock_id = v_lock.id and waiting.status = 'waiting');
            if found then
                v_outcome := 'ticket';
                exit call;
            end if;
        end if;

        v_waiters := exists (select 1 from lock_ticket where lock_id = v_lock.id and status = 'waiting');
        if v_waiters then
            update lock_ticket set status = 'expired', finished_at = now(), updated_at = now()
            where lock_id = v_lock.id and status = 'waiting' and wait_expires_at <= p_now;
            v_lock := lock_grant_next(v_lock, p_now);
        end if;
        -- Read again under the lock's row lock: the first read came before it.
        select * into v_ticket from lock_ticket where uuid = p_ticket;
        if not found then
            v_outcome := 'missing';
            v_lock := null;
            exit call;
        end if;

        if p_action = 'read' then
            v_outcome := 'ticket';
            exit call;
        end if;

        if p_action = 'renew' then
            if v_ticket.status = 'expired' then
                raise exception 'lock lease expired' using errcode = 'VL001';
            end if;
            if v_ticket.status <> 'held' then
                raise exception 'only a held ticket can be renewed' using errcode = 'VL002';
            end if;
            update named_lock set lease_expires_at = p_now + make_interval(secs => p_lease), updated_at = now()
            where id = v_lock.id and holder_user_id = p_caller
            returning * into v_lock;
            if not found then
                raise exception 'not found' using errcode = 'VL004';
            end if;
            update lock_ticket set lease_seconds = p_lease, updated_at = now()
            where id = v_ticket.id and status = 'held'
            returning * into v_ticket;
            v_outcome := 'ticket';
            exit call;
        end if;

        -- release: one hold of a held ticket, or a waiting ticket cancelled; a finished ticket stays as it is.
        if v_ticket.status = 'waiting' then
            update lock_ticket set status = 'cancelled', finished_at = now(), updated_at = now()
            where id = v_ticket.id;
        elsif v_ticket.status = 'held' then
            update lock_ticket set status = 'released', finished_at = now(), updated_at = now()
            where id = v_ticket.id;
            update named_lock set
                holder_user_id = case when hold_depth = 1 then null else holder_user_id end,
                hold_depth = greatest(hold_depth - 1, 0),
                lease_expires_at = case when hold_depth = 1 then null else lease_expires_at end,
                fence_token = case when hold_depth = 1 then null else fence_token end,
                updated_at = now()
            where id = v_lock.id and holder_user_id is not null
            returning * into v_lock;
            -- Nobody waited when the queue was looked at, and nobody can start waiting under the row lock.
            if found and v_waiters then
                v_lock := lock_grant_next(v_lock, p_now);
            end if;
        end if;
        v_outcome := 'done';
        v_ticket := null;
    end;

    if v_ticket.status = 'waiting' then
        select count(*) into v_place from lock_ticket
        where lock_ticket.lock_id = v_ticket.lock_id and lock_ticket.status = 'waiting'
          and lock_ticket.id <= v_ticket.id;
    end if;
    return row(v_outcome, v_lock.id, v_lock.uuid, v_lock.name, v_lock.lease_expires_at, v_ticket.id, v_ticket.uuid,
               v_ticket.request_uuid, v_ticket.status, v_ticket.lease_seconds, v_ticket.wait_expires_at,
               v_ticket.fence_token, v_ticket.held_at, v_ticket.finished_at, v_ticket.created_at, v_place)::lock_call_answer;
end
$$;

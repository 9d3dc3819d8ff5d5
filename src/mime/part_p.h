// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "parsedmessage_p.h"

#include <parvex/part.h>

#include <QSharedData>

#include <memory>

namespace Parvex {

class PartPrivate : public QSharedData
{
public:
    // The part for node `index` of `tree`.
    static Part make(const std::shared_ptr<const Internal::ParsedMessage> &tree, int index);

    // The node the part stands for, or null for an invalid part.
    const Internal::Node *node() const;

    std::shared_ptr<const Internal::ParsedMessage> tree;
    int index = -1;
};

} // namespace Parvex
